// Tokens from the account database, and process starts as a user.
#include "platform/session/UserProcess.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/session/ChildProcess.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::session {

// Turns a logged-on session into an identity, the identity into an environment, and both into a
// child process. The token is filled from the account database first, since the environment and
// the child's credentials are both derived from it. Nothing is stored between calls, but the
// calling process's uid and environment are read each time: they decide whether desktop variables
// may be taken over from the caller and whether the child has to change its credentials.
UserToken tokenForSession(const ConsoleSession& session)
{
    UserToken token;
    token.uid = session.uid;
    token.display = session.display;
    token.runtimeFolder = session.runtimeFolder;

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the 16384 bytes. The strings of the
    // entry point into this buffer, so they are copied into the token while it lives.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without an entry yields 0 with a null result, so both are tested; a failed lookup
    // takes the same fallback.
    if (getpwuid_r(session.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        token.gid = found->pw_gid;
        token.name = found->pw_name ? found->pw_name : "";
        token.home = found->pw_dir && *found->pw_dir ? found->pw_dir : "/";
        token.shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
        int count = 32;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // With too little room the call returns -1 and may put the needed number in count: for 40
        // groups the 32 slots grow to 40 and the second call succeeds. Where count did not grow,
        // the room doubles, 32 to 64, so the loop cannot repeat with the same size.
        while (getgrouplist(token.name.c_str(), token.gid, groups.data(), &count) < 0) {
            if (count <= static_cast<int>(groups.size()))
                count = static_cast<int>(groups.size()) * 2;
            groups.resize(static_cast<size_t>(count));
        }
        groups.resize(static_cast<size_t>(count));
        token.groups = groups;
    } else {
        token.gid = static_cast<gid_t>(session.uid);
        token.name = session.userName;
        token.home = std::string(1, '/'); // not a literal assignment: GCC 12 misreports it
        token.shell = "/bin/sh";
        token.groups = {token.gid};
    }
    if (token.runtimeFolder.empty()) {
        std::string runtime("/run/user/");
        runtime += std::to_string(token.uid);
        struct stat st{};
        // lstat does not follow a link, so only a real folder owned by this uid is taken;
        // otherwise the field stays empty.
        if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == token.uid)
            token.runtimeFolder = runtime;
    }
    return token;
}

std::optional<UserToken> consoleUserToken()
{
    auto session = consoleSession();
    if (!session || !hasConsoleUser(*session))
        return std::nullopt;
    return tokenForSession(*session);
}

std::vector<std::string> userEnvironment(const UserToken& token)
{
    std::vector<std::string> env = {
        "HOME=" + token.home,
        "USER=" + token.name,
        "LOGNAME=" + token.name,
        "SHELL=" + token.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    bool ownUser = token.uid == getuid();
    auto fromCaller = [&](const char* name) -> std::string {
        const char* value = ownUser ? std::getenv(name) : nullptr;
        return value != nullptr ? value : "";
    };
    std::string display = !token.display.empty() ? token.display : fromCaller("DISPLAY");
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    std::string runtime = !token.runtimeFolder.empty() ? token.runtimeFolder : fromCaller("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
    // The rest of a desktop session is known only for the caller's own one.
    for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL", "LANGUAGE"}) {
        std::string value = fromCaller(name);
        if (!value.empty())
            env.push_back(std::string(name) + "=" + value);
    }
    if (auto root = paths::nshRoot())
        env.push_back("NSH_ROOT=" + root->string());
    return env;
}

int startProcessAsUser(const UserToken& token, const std::vector<std::string>& argv, int standardOutput, pid_t& pid)
{
    ChildSpec spec;
    spec.argv = argv;
    spec.environment = userEnvironment(token);
    spec.standardOutput = standardOutput;
    // Both uids must match: a process with the user's real uid but root's effective one still has
    // to switch the child's credentials.
    bool ownUser = token.uid == getuid() && token.uid == geteuid();
    if (!ownUser) {
        if (geteuid() != 0) {
            pid = -1;
            return EPERM;
        }
        spec.credentials = ChildCredentials{token.uid, token.gid, token.groups};
    }
    return startChild(spec, pid);
}

} // namespace nsh::session
