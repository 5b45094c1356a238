// The console session from the simulator's machine settings or logind's state files.
#include "platform/session/ConsoleSession.h"

#include "platform/registry/RegistryKey.h"
#include "platform/text/Utf8.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace nsh::session {

namespace fs = std::filesystem;

namespace {

std::mutex g_folderLock;
fs::path g_logindFolder = "/run/systemd";

bool processAlive(uint32_t pid)
{
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A state file of logind: KEY=VALUE lines; only its first 64 KiB are read.
std::map<std::string, std::string> readKeyValues(const fs::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file, std::ios::binary);
    std::string text(65536, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        auto equal = line.find('=');
        if (equal != std::string::npos && equal > 0)
            values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    return values;
}

std::optional<uint32_t> parseDecimal(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// A session name that may be used as a file name below the logind folder.
bool isPlainName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

enum class Lookup { NotRunning, Found, Unreadable };

// The simulator's session counts while the simulator process that published it is alive.
Lookup simulatorSession(ConsoleSession& session)
{
    using namespace nsh::registry;
    RegistryKey key;
    if (RegistryKey::open(Hive::LocalMachine, kSimulatorConsoleKey, Access::Read, key) != Result::Success)
        return Lookup::NotRunning;
    uint32_t pid = 0;
    if (key.queryDWord(L"Pid", pid) != Result::Success || !processAlive(pid))
        return Lookup::NotRunning;
    uint32_t id = 0;
    uint32_t uid = 0;
    std::wstring name;
    std::wstring state;
    if (key.queryDWord(L"SessionId", id) != Result::Success || key.queryDWord(L"Uid", uid) != Result::Success
        || key.queryString(L"UserName", name) != Result::Success || key.queryString(L"State", state) != Result::Success)
        return Lookup::Unreadable;
    auto parsed = parseSessionState(nsh::text::toUtf8(state));
    if (!parsed || name.empty() || uid == static_cast<uint32_t>(-1))
        return Lookup::Unreadable;
    session = ConsoleSession{};
    session.source = SessionSource::Simulator;
    session.id = id;
    session.state = *parsed;
    session.userName = nsh::text::toUtf8(name);
    session.uid = static_cast<uid_t>(uid);
    // The display is optional: a machine whose session names none has its programs without one. A
    // value that is no local display is not handed to the user's programs.
    std::wstring display;
    if (key.queryString(L"Display", display) == Result::Success && isLocalXDisplay(nsh::text::toUtf8(display)))
        session.display = nsh::text::toUtf8(display);
    return Lookup::Found;
}

// The active session of seat0, when it is a local session of the seat's active user.
bool logindSession(const fs::path& folder, ConsoleSession& session)
{
    auto seat = readKeyValues(folder / "seats" / "seat0");
    const std::string& active = seat["ACTIVE"];
    auto activeUid = parseDecimal(seat["ACTIVE_UID"]);
    if (!isPlainName(active) || !activeUid)
        return false;
    auto values = readKeyValues(folder / "sessions" / active);
    auto uid = parseDecimal(values["UID"]);
    if (!uid || *uid != *activeUid || values["SEAT"] != "seat0" || values["REMOTE"] == "1")
        return false;
    const std::string& state = values["STATE"];
    if (state != "active" && state != "online")
        return false;
    if (!values["CLASS"].empty() && values["CLASS"] != "user")
        return false; // the greeter stands at the seat: nobody is logged on
    session = ConsoleSession{};
    session.source = SessionSource::Logind;
    session.id = parseDecimal(active).value_or(0);
    session.state = values["ACTIVE"] == "0" ? SessionState::Disconnected : SessionState::Active;
    session.uid = static_cast<uid_t>(*uid);
    session.userName = values["USER"].empty() ? accountName(session.uid) : values["USER"];
    session.display = values["DISPLAY"];
    auto user = readKeyValues(folder / "users" / std::to_string(*uid));
    session.runtimeFolder = user["RUNTIME"];
    return !session.userName.empty();
}

} // namespace

std::string accountName(uid_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_name)
        return found->pw_name;
    return {};
}

bool isLocalXDisplay(std::string_view text)
{
    auto digits = [&](size_t from, size_t most) {
        size_t end = from;
        while (end < text.size() && end - from < most + 1 && text[end] >= '0' && text[end] <= '9')
            ++end;
        return end - from >= 1 && end - from <= most ? end : std::string_view::npos;
    };
    if (text.empty() || text[0] != ':')
        return false;
    size_t end = digits(1, 5);
    if (end == std::string_view::npos)
        return false;
    if (end == text.size())
        return true;
    if (text[end] != '.')
        return false;
    return digits(end + 1, 3) == text.size();
}

std::optional<SessionState> parseSessionState(std::string_view word)
{
    if (word == "active")
        return SessionState::Active;
    if (word == "disconnected")
        return SessionState::Disconnected;
    if (word == "locked")
        return SessionState::Locked;
    if (word == "loggedoff")
        return SessionState::LoggedOff;
    return std::nullopt;
}

void setLogindFolder(const fs::path& folder)
{
    std::lock_guard<std::mutex> guard(g_folderLock);
    g_logindFolder = folder;
}

fs::path logindFolder()
{
    std::lock_guard<std::mutex> guard(g_folderLock);
    return g_logindFolder;
}

std::optional<ConsoleSession> consoleSession()
{
    ConsoleSession session;
    switch (simulatorSession(session)) {
    case Lookup::Found: return session;
    case Lookup::Unreadable: return std::nullopt;
    case Lookup::NotRunning: break;
    }
    if (logindSession(logindFolder(), session))
        return session;
    session = ConsoleSession{};
    session.source = SessionSource::Caller;
    session.uid = getuid();
    session.userName = accountName(session.uid);
    if (session.userName.empty())
        session.userName = std::to_string(session.uid);
    return session;
}

bool hasConsoleUser(const ConsoleSession& session)
{
    return (session.state == SessionState::Active || session.state == SessionState::Locked)
        && !session.userName.empty();
}

} // namespace nsh::session
