// The console session of the machine and the user logged on at it. While the simulated machine
// runs, its session is the console; otherwise the active session of the local seat as logind
// records it; otherwise the caller's own user stands at the console.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nsh::session {

enum class SessionState { Active, Disconnected, Locked, LoggedOff };

enum class SessionSource { Simulator, Logind, Caller };

struct ConsoleSession {
    SessionSource source = SessionSource::Caller;
    uint32_t id = 0; // 0 when the source numbers no sessions
    SessionState state = SessionState::Active;
    std::string userName;
    uid_t uid = 0;
    std::string display;       // the X display of the session, when known
    std::string runtimeFolder; // the user's XDG runtime folder, when known
};

// The simulated machine's session values, under HKLM.
inline constexpr const wchar_t* kSimulatorConsoleKey = L"SYSTEM\\Simulator\\Console";

// The console session. Nothing only when the simulator runs but publishes a session that cannot
// be read.
std::optional<ConsoleSession> consoleSession();

// True when someone is logged on and connected at the console (an active or a locked session).
bool hasConsoleUser(const ConsoleSession& session);

// The folder where logind keeps its state ("/run/systemd"); tests point it at a fixture.
void setLogindFolder(const std::filesystem::path& folder);
std::filesystem::path logindFolder();

// The account name of a uid from the account database; empty when it has no entry.
std::string accountName(uid_t uid);

// Whether TEXT names a local X display as a session manager publishes it: ":N" or ":N.S" (display
// and screen numbers of at most 5 and 3 digits).
bool isLocalXDisplay(std::string_view text);

// Reads "State" words of the simulator ("active", "disconnected", "locked", "loggedoff").
std::optional<SessionState> parseSessionState(std::string_view word);

} // namespace nsh::session
