// The library wrappers: dlopen by absolute path only, so no search path can substitute another
// library of that name.
#include "launcher/KbmLibrary.h"

#include "common/system/DebugLog.h"
#include "launcher/kbmexapi/KBMExAPI.h"

#include <dlfcn.h>

namespace nsh::launcher {

namespace {

// Holds one dlopen handle for the length of a scope. Every method of KbmLibrary makes one on its
// stack, fetches its function by name and calls it before the scope ends, since the destructor
// unloads the code the function pointer leads to. A failed load leaves the handle null, and the
// lookups then answer null.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::filesystem::path& path)
    {
        if (!path.is_absolute()) {
            logMessage("KbmLibrary: refusing to load a library by a relative name");
            return;
        }
        // RTLD_NOW resolves all functions at load, so a library with a missing dependency fails
        // here and not in the middle of a call. RTLD_LOCAL keeps its symbols from serving
        // libraries loaded later.
        m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~LoadedLibrary()
    {
        if (m_handle)
            ::dlclose(m_handle);
    }
    // A copy would close the same handle a second time.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const { return m_handle != nullptr; }

    template <typename Function>
    Function function(const char* name) const
    {
        // Quiet for a library that did not load; only a loaded library that lacks the name is
        // logged below.
        if (!m_handle)
            return nullptr;
        Function f = reinterpret_cast<Function>(::dlsym(m_handle, name));
        if (!f)
            logMessage("KbmLibrary: the library has no %s", name);
        return f;
    }

private:
    void* m_handle = nullptr;
};

// The job callback gets a context of 0, so the sink of the running enumeration is kept here;
// the launcher has one thread.
const std::function<void(std::u16string_view)>* g_jobSink = nullptr;

bool printJobName(const char16_t* jobName, intptr_t)
{
    if (g_jobSink && jobName)
        (*g_jobSink)(std::u16string_view(jobName));
    return true;
}

KBMUserToken tokenOf(const ConsoleUser& user)
{
    return KBMUserToken{user.uid, user.sessionId};
}

} // namespace

bool KbmLibrary::isInstalled(const std::u16string& product) const
{
    LoadedLibrary library(m_path);
    auto f = library.function<KBM_IsInstalled_t>("KBM_IsInstalled");
    return f && f(product.c_str());
}

void KbmLibrary::enumJobs(const std::u16string& product, const std::function<void(std::u16string_view)>& sink) const
{
    LoadedLibrary library(m_path);
    auto f = library.function<KBM_EnumJobs_t>("KBM_EnumJobs");
    if (!f)
        return;
    // Set just for the call: the sink belongs to the caller, and the pointer must not outlast it.
    g_jobSink = &sink;
    f(product.c_str(), printJobName, 0);
    g_jobSink = nullptr;
}

void KbmLibrary::open(const std::u16string& product, const std::optional<ConsoleUser>& user) const
{
    LoadedLibrary library(m_path);
    // Tested before the user, so a computer without the library logs nothing about a missing
    // console user.
    if (!library.loaded())
        return;
    if (!user) {
        logMessage("KbmLibrary::open: no console user");
        return;
    }
    KBMUserToken token = tokenOf(*user);
    if (auto f = library.function<KBM_Open_t>("KBM_Open"))
        f(product.c_str(), true, &token);
}

void KbmLibrary::runJob(const std::u16string& product, const std::u16string& job,
                        const std::optional<ConsoleUser>& user) const
{
    LoadedLibrary library(m_path);
    if (!library.loaded())
        return;
    if (!user) {
        logMessage("KbmLibrary::runJob: no console user");
        return;
    }
    KBMUserToken token = tokenOf(*user);
    if (auto f = library.function<KBM_RunJob_t>("KBM_RunJob"))
        f(product.c_str(), job.c_str(), 0, true, &token);
}

} // namespace nsh::launcher
