// Machine-wide named mutexes as lock files of the global object folder, flock'ed: the lock goes
// with the process however it ends. The folder and its files belong to the system account, so
// that its processes and root's (the administrators) open the same files and nobody else any.
// A file stays when released: removing it could let two holders lock two files of one name.
#include "platform/setup/GlobalMutex.h"

#include "platform/ipc/UnixSocket.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/setup/SetupApi.h"
#include "platform/text/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::setup {

struct GlobalMutex {
    int fd = -1;
    uint32_t count = 0; // the waits the handle holds
};

namespace {

const std::wstring kGlobalPrefix = L"Global\\";
// How often a waiter looks again: short beside any holder's work, long beside a flock call.
constexpr uint32_t kPollMilliseconds = 50;

// A name as a file name: any text of any length maps to one fixed-length name (64-bit FNV-1a of
// its UTF-8 bytes). Two names that met in one file would only wait for each other.
std::string fileNameOf(const std::wstring& name)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text::toUtf8(name)) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx.lock", static_cast<unsigned long long>(hash));
    return buffer;
}

// The system account owns what root makes here, so that both open it.
bool giveToSystemAccount(int fd)
{
    const uid_t owner = paths::systemAccountUid();
    return ::geteuid() != 0 || owner == 0 || ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0;
}

uint32_t failWith(uint32_t error)
{
    SetLastError(error);
    return error;
}

// The folder, made for the system account when missing; refused unless it is a folder of root's
// or the system account's that nobody else may write to.
uint32_t openFolder(const std::filesystem::path& folder)
{
    if (!ipc::ensureFolder(folder, 0700))
        return failWith(static_cast<uint32_t>(ipc::windowsErrorFromErrno(errno)));
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failWith(static_cast<uint32_t>(ipc::windowsErrorFromErrno(errno)));
    struct stat st{};
    bool fine = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (fine && st.st_uid == 0 && paths::systemAccountUid() != 0)
        fine = giveToSystemAccount(fd) && ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!fine || !paths::isSystemAccount(st.st_uid) || (st.st_mode & 022) != 0)
        return failWith(ERROR_ACCESS_DENIED);
    return NO_ERROR;
}

} // namespace

MUTEX_HANDLE CreateMutexW(const std::wstring& name)
{
    const std::wstring rest = name.compare(0, kGlobalPrefix.size(), kGlobalPrefix) == 0
                                  ? name.substr(kGlobalPrefix.size())
                                  : std::wstring();
    if (rest.empty() || rest.find(L'\\') != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!paths::isSystemAccount(::geteuid())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::filesystem::path folder = paths::globalObjectDirectory();
    if (openFolder(folder) != NO_ERROR)
        return nullptr;
    const std::filesystem::path file = folder / fileNameOf(name);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(static_cast<uint32_t>(ipc::windowsErrorFromErrno(errno)));
        return nullptr;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid == 0 && !giveToSystemAccount(fd))) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    SetLastError(NO_ERROR);
    return new GlobalMutex{fd, 0};
}

uint32_t WaitForSingleObject(MUTEX_HANDLE mutex, uint32_t milliseconds)
{
    if (!mutex || mutex->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (mutex->count > 0) {
        ++mutex->count;
        return WAIT_OBJECT_0;
    }
    uint32_t waited = 0;
    for (;;) {
        if (::flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) {
            mutex->count = 1;
            return WAIT_OBJECT_0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            SetLastError(static_cast<uint32_t>(ipc::windowsErrorFromErrno(errno)));
            return WAIT_FAILED;
        }
        if (waited >= milliseconds)
            return WAIT_TIMEOUT;
        const uint32_t step = std::min(kPollMilliseconds, milliseconds - waited);
        Sleep(step);
        waited += step;
    }
}

bool ReleaseMutex(MUTEX_HANDLE mutex)
{
    if (!mutex || mutex->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (mutex->count == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (--mutex->count == 0)
        ::flock(mutex->fd, LOCK_UN);
    return true;
}

bool CloseHandle(MUTEX_HANDLE mutex)
{
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (mutex->fd >= 0)
        ::close(mutex->fd);
    delete mutex;
    return true;
}

} // namespace nsh::setup
