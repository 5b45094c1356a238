// TestAccount: useradd and userdel run from an argv vector, their output discarded.
#include "support/TestAccount.h"

#include <atomic>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nsh::test {

namespace {

bool runQuietly(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TestAccount::TestAccount() : TestAccount(std::string(), 0) {}

TestAccount::TestAccount(const std::string& name, uid_t uid)
{
    if (::geteuid() != 0)
        return;
    static std::atomic<unsigned> counter{0};
    // useradd holds the account files' lock: of two tests asking for one name, one gets it and the
    // other a name of its own.
    m_name = name;
    if (name.empty() || uid == 0 || ::getpwnam(name.c_str()) != nullptr || ::getpwuid(uid) != nullptr ||
        !runQuietly({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--uid", std::to_string(uid), "--shell",
                     "/usr/sbin/nologin", name})) {
        m_name = "nshtest" + std::to_string(::getpid()) + "x" + std::to_string(counter.fetch_add(1));
        if (!runQuietly({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                         "/usr/sbin/nologin", m_name}))
            return;
    }
    passwd* entry = ::getpwnam(m_name.c_str());
    if (entry == nullptr) {
        runQuietly({"/usr/sbin/userdel", m_name});
        return;
    }
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
    m_valid = true;
}

TestAccount::~TestAccount()
{
    if (m_valid)
        runQuietly({"/usr/sbin/userdel", m_name});
}

} // namespace nsh::test
