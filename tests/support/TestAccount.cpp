// TestAccount: useradd and userdel run from an argv vector, their output discarded; the account's
// removal is the work of a detached watch, so it happens however the test process ends.
#include "support/TestAccount.h"

#include "support/DetachedWatch.h"

#include <atomic>
#include <cstring>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nsh::test {

namespace {

constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kMarkStart = "nsh test run ";
constexpr const char* kOldNameStart = "nshtest";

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

// What the watcher needs to remove the account, made before the fork and copied with it.
struct Removal {
    uid_t uid = 0;
    char name[64] = {};
    std::shared_ptr<std::vector<char>> names = std::make_shared<std::vector<char>>(32 * 1024);
};

void pause(long milliseconds)
{
    struct timespec time {0, milliseconds * 1000 * 1000};
    ::nanosleep(&time, nullptr);
}

// Kills every process of the account until none is left (userdel refuses an account with
// processes); the uid is the account's own, made for this test.
void endProcessesOf(const Removal& removal)
{
    for (int round = 0; round < 50; ++round) {
        bool any = false;
        forEachProcess(*removal.names, [&](pid_t pid, const char* name) {
            char path[48] = "/proc/";
            size_t used = 6;
            for (const char* c = name; *c != '\0' && used < 40; ++c)
                path[used++] = *c;
            path[used] = '\0';
            struct stat st {};
            if (::stat(path, &st) == 0 && st.st_uid == removal.uid) {
                any = true;
                ::kill(pid, SIGKILL);
            }
        });
        if (!any)
            return;
        pause(20);
    }
}

// userdel NAME; its exit status, or -1.
int userdel(const Removal& removal)
{
    char program[] = "/usr/sbin/userdel";
    char name[sizeof removal.name];
    std::memcpy(name, removal.name, sizeof name);
    char* argv[] = {program, name, nullptr};
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        ::execve(program, argv, environ);
        ::_exit(127);
    }
    if (child < 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The watcher's work: the account's processes end, then the account goes. userdel fails while
// another test's useradd or userdel holds the account files (or a process was still going): it is
// tried again for a while. Its status 6 says the account is gone already.
void removeAccount(const Removal& removal)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        endProcessesOf(removal);
        const int status = userdel(removal);
        if (status == 0 || status == 6)
            return;
        pause(100);
    }
}

struct AccountEntry {
    std::string name;
    uid_t uid;
    std::string comment;
};

std::vector<AccountEntry> accountEntries()
{
    static std::mutex walk;
    std::lock_guard lock(walk);
    std::vector<AccountEntry> entries;
    ::setpwent();
    while (passwd* entry = ::getpwent())
        entries.push_back({entry->pw_name, entry->pw_uid, entry->pw_gecos ? entry->pw_gecos : ""});
    ::endpwent();
    return entries;
}

// The pid in a name of the form "nshtest" PID "x" N, or 0.
pid_t pidOfOldName(const std::string& name)
{
    if (name.rfind(kOldNameStart, 0) != 0)
        return 0;
    const size_t digits = std::char_traits<char>::length(kOldNameStart);
    const size_t x = name.find('x', digits);
    if (x == std::string::npos || x == digits || x + 1 == name.size() || x - digits > 9)
        return 0;
    for (size_t i = digits; i < name.size(); ++i)
        if (i != x && (name[i] < '0' || name[i] > '9'))
            return 0;
    return static_cast<pid_t>(std::stol(name.substr(digits, x - digits)));
}

// True for an account the suite made for a run that has ended.
bool leftByAnEndedRun(const AccountEntry& entry)
{
    if (entry.comment.rfind(kMarkStart, 0) == 0) {
        long pid = 0;
        unsigned long long start = 0;
        char rest = 0;
        if (std::sscanf(entry.comment.c_str() + std::char_traits<char>::length(kMarkStart), "%ld %llu%c", &pid, &start,
                        &rest) != 2 ||
            pid <= 0)
            return false;
        return processStartTime(static_cast<pid_t>(pid)) != start;
    }
    const pid_t pid = pidOfOldName(entry.name);
    return entry.comment.empty() && pid > 0 && processStartTime(pid) == 0;
}

} // namespace

std::string testRunMark(pid_t pid, unsigned long long start)
{
    return kMarkStart + std::to_string(pid) + " " + std::to_string(start);
}

unsigned long long processStartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return 0;
    // The name in parentheses may hold blanks: the fields are counted from after its end. The
    // start time is the 22nd field, the 20th after the name.
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<std::string> removeAccountsOfEndedRuns()
{
    std::vector<std::string> removed;
    for (const AccountEntry& entry : accountEntries()) {
        if (!leftByAnEndedRun(entry))
            continue;
        // Looked up once more just before: the entry may have gone, or been made anew, meanwhile.
        passwd* now = ::getpwnam(entry.name.c_str());
        if (now == nullptr || now->pw_uid != entry.uid || entry.comment != (now->pw_gecos ? now->pw_gecos : ""))
            continue;
        if (runQuietly({kUserdel, entry.name}))
            removed.push_back(entry.name);
    }
    return removed;
}

TestAccount::TestAccount() : TestAccount(std::string(), 0) {}

TestAccount::TestAccount(const std::string& name, uid_t uid)
{
    if (::geteuid() != 0)
        return;
    static std::once_flag sweep;
    std::call_once(sweep, [] { removeAccountsOfEndedRuns(); });
    static std::atomic<unsigned> counter{0};
    const std::string mark = testRunMark(::getpid(), processStartTime(::getpid()));
    // useradd holds the account files' lock: of two tests asking for one name, one gets it and the
    // other a name of its own.
    m_name = name;
    if (name.empty() || uid == 0 || name.size() >= sizeof Removal::name || ::getpwnam(name.c_str()) != nullptr ||
        ::getpwuid(uid) != nullptr ||
        !runQuietly({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--uid", std::to_string(uid), "--shell",
                     "/usr/sbin/nologin", "--comment", mark, name})) {
        m_name = kOldNameStart + std::to_string(::getpid()) + "x" + std::to_string(counter.fetch_add(1));
        if (!runQuietly({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                         "/usr/sbin/nologin", "--comment", mark, m_name}))
            return;
    }
    passwd* entry = ::getpwnam(m_name.c_str());
    if (entry == nullptr) {
        runQuietly({kUserdel, m_name});
        return;
    }
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
    m_valid = true;
    Removal removal;
    removal.uid = m_uid;
    m_name.copy(removal.name, sizeof removal.name - 1);
    m_removal = std::make_unique<DetachedWatch>([removal] { removeAccount(removal); });
}

TestAccount::~TestAccount()
{
    if (!m_valid)
        return;
    if (m_removal && m_removal->watching())
        m_removal.reset();
    else
        runQuietly({kUserdel, m_name});
}

} // namespace nsh::test
