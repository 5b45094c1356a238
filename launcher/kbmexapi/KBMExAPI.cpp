// Stand-in for the outside backup application's library. The installed editions and their jobs
// are described by "KBMExAPI.json" in the all-users data folder:
//   {"editions": [{"product": "A81F5E27-C93B-4d06-9E4A-2B7C05D8F16A", "jobs": ["Daily", "Photos"]}]}
// An edition is installed when it is listed. Opening the application and running a job are
// recorded, one line each, in "KBMExAPI.log" beside it, so a test or the demo can see them.
#include "launcher/kbmexapi/KBMExAPI.h"
#include "launcher/kbmexapi/Utf16Text.h"
#include "platform/paths/RuntimePaths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

// Answers queries about editions from a JSON description and logs requests instead of carrying
// them out. Each exported function turns the product id into UTF-8 and hands it to editionJobs,
// whose empty result means not installed. The description is read afresh on every lookup, so an
// edit shows at the next call and no state is held in memory between calls. KBM_Open and
// KBM_RunJob report through record, while the other two leave the log alone.
constexpr std::uintmax_t kMaxDescriptionBytes = 1 << 20;

// A null product becomes empty text, since a string view must not be built from a null pointer.
std::string productText(const char16_t* product)
{
    return product ? nsh::kbm::utf16ToUtf8(product) : std::string();
}

// The jobs of an edition, or nothing when it is not installed.
std::optional<std::vector<std::string>> editionJobs(const std::string& product)
{
    std::filesystem::path file = nsh::paths::serviceDataDirectory() / "KBMExAPI.json";
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    // The size is checked before reading, so a file above 1 MiB (1048576 bytes) is never loaded. A
    // missing file sets ec and ends here too.
    if (ec || size > kMaxDescriptionBytes)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions switched off, malformed JSON yields a discarded value, which fails the
    // is_object test below.
    nlohmann::json description = nlohmann::json::parse(text.str(), nullptr, false);
    if (!description.is_object() || !description.contains("editions") || !description["editions"].is_array())
        return std::nullopt;
    for (const auto& edition : description["editions"]) {
        // Each type is tested before the value is read, so a malformed entry is skipped and later
        // ones still count. The id is compared case-sensitively, and the first match wins.
        if (!edition.is_object() || !edition.contains("product") || !edition["product"].is_string()
            || edition["product"].get<std::string>() != product)
            continue;
        std::vector<std::string> jobs;
        // A listed edition without a "jobs" array is still installed: it returns an empty list,
        // not nullopt.
        if (edition.contains("jobs") && edition["jobs"].is_array()) {
            for (const auto& job : edition["jobs"])
                if (job.is_string())
                    jobs.push_back(job.get<std::string>());
        }
        return jobs;
    }
    return std::nullopt;
}

void record(const std::string& line)
{
    // The log is opened in append mode for each line and closed on return, so earlier lines are
    // kept.
    std::ofstream out(nsh::paths::serviceDataDirectory() / "KBMExAPI.log", std::ios::app | std::ios::binary);
    out << line << '\n';
}

std::string userText(const KBMUserToken* user)
{
    return user ? "uid=" + std::to_string(user->uid) + " session=" + std::to_string(user->sessionId) : "nouser";
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) bool KBM_IsInstalled(const char16_t* product)
{
    return editionJobs(productText(product)).has_value();
}

__attribute__((visibility("default"))) void KBM_EnumJobs(const char16_t* product, KBMJobCallback callback,
                                                         intptr_t context)
{
    if (callback == nullptr)
        return;
    auto jobs = editionJobs(productText(product));
    if (!jobs)
        return;
    for (const std::string& job : *jobs) {
        // A job name that is not valid UTF-8 is skipped without ending the enumeration.
        std::optional<std::u16string> name = nsh::kbm::utf8ToUtf16(job);
        // The text passed to the callback lives only for this iteration, so a callback that needs
        // it later must copy it.
        if (name && !callback(name->c_str(), context))
            break;
    }
}

__attribute__((visibility("default"))) void KBM_Open(const char16_t* product, bool interactive,
                                                     const KBMUserToken* user)
{
    std::string name = productText(product);
    if (!editionJobs(name))
        return;
    record("open " + name + " interactive=" + (interactive ? "1" : "0") + " " + userText(user));
}

__attribute__((visibility("default"))) void KBM_RunJob(const char16_t* product, const char16_t* job,
                                                       int32_t reserved, bool interactive,
                                                       const KBMUserToken* user)
{
    std::string name = productText(product);
    auto jobs = editionJobs(name);
    std::string jobName = job ? nsh::kbm::utf16ToUtf8(job) : std::string();
    // An edition that is not installed and a job it does not list are logged alike as unknown. A
    // null job is looked up as empty text.
    if (!jobs || std::find(jobs->begin(), jobs->end(), jobName) == jobs->end()) {
        record("unknown job " + name + " " + jobName);
        return;
    }
    record("run " + name + " " + jobName + " reserved=" + std::to_string(reserved)
           + " interactive=" + (interactive ? "1" : "0") + " " + userText(user));
}
}
