// A user's token (identity and session environment) and starting a program as that user.
#pragma once

#include "platform/session/ConsoleSession.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::session {

struct UserToken {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // the account's supplementary groups, its primary group included
    std::string name;          // the account name
    std::string home;
    std::string shell;
    std::string display;       // from the session, when it names one
    std::string runtimeFolder; // from the session, or /run/user/UID when that is the user's
};

// The token of a session's user: the account database's entry for its uid. A uid without an entry
// keeps the session's user name, its own number as group and "/" as home.
UserToken tokenForSession(const ConsoleSession& session);

// The token of the user logged on at the console; nothing when nobody is.
std::optional<UserToken> consoleUserToken();

// The environment a program of this user starts with: the user's own home, name, shell, display
// and runtime folder, a plain PATH, and NSH_ROOT when the caller has it. Nothing else of the
// caller's environment, except the desktop variables of the caller's own session when the user is
// the caller and the session names none.
std::vector<std::string> userEnvironment(const UserToken& token);

// Starts argv (argv[0] an absolute path) as the token's user with its environment. A root caller
// takes on the user's groups, group and uid in the child; a caller starts its own user's programs
// as they are; for any other user the start fails with EPERM. Only standardOutput reaches the
// child: its standard input and error are /dev/null. 0 with the pid, or the error number.
int startProcessAsUser(const UserToken& token, const std::vector<std::string>& argv, int standardOutput, pid_t& pid);

} // namespace nsh::session
