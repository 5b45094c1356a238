// The service pipe's admission: the console session, then logind's session records.
#include "service/SessionAdmission.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/session/ConsoleSession.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// A logind record: KEY=VALUE lines; only its first 16 KiB are read.
std::map<std::string, std::string> readRecord(const fs::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    size_t read = 0;
    while (read < 16384 && std::getline(in, line)) {
        read += line.size() + 1;
        auto equal = line.find('=');
        if (equal != std::string::npos && equal > 0)
            values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    return values;
}

// A session of logind on this machine: not remote, still alive, of the uid.
bool logindHasLocalSession(uid_t uid)
{
    std::error_code ec;
    fs::directory_iterator sessions(nsh::session::logindFolder() / "sessions", ec);
    if (ec)
        return false;
    int looked = 0;
    for (const auto& entry : sessions) {
        if (++looked > 1024)
            break;
        if (!entry.is_regular_file(ec))
            continue;
        auto values = readRecord(entry.path());
        if (values["UID"] != std::to_string(uid) || values["REMOTE"] == "1")
            continue;
        const std::string& state = values["STATE"];
        if (state == "active" || state == "online")
            return true;
    }
    return false;
}

} // namespace

bool hasLocalSession(uid_t uid)
{
    std::optional<nsh::session::ConsoleSession> console = nsh::session::consoleSession();
    if (console && console->source != nsh::session::SessionSource::Caller && console->uid == uid
        && console->state != nsh::session::SessionState::LoggedOff)
        return true;
    return logindHasLocalSession(uid);
}

bool mayUseServicePipe(uid_t uid)
{
    return nsh::paths::isSystemAccount(uid) || hasLocalSession(uid);
}
