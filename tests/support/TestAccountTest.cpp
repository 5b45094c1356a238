// A test's account goes when the test ends, also when the test process is killed before it can
// unwind, and a later run removes what an ended run left, never another account.
#include "support/TestAccount.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace nsh::test;

bool accountExists(const std::string& name)
{
    return ::getpwnam(name.c_str()) != nullptr;
}

int run(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An account made as a run of the suite or someone else would, with COMMENT in its comment field.
bool makeAccount(const std::string& name, const std::string& comment)
{
    return run({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                "--comment", comment, name}) == 0;
}

// A pid that no process has any more: a child's, reaped.
pid_t endedPid()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(TestAccountTest, TheAccountAndItsProcessesGoWhenTheTestIsKilled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t test = ::fork();
    if (test == 0) {
        // The test that dies: its account, a process of that account, then it waits to be killed.
        ::close(report[0]);
        TestAccount account;
        if (account.valid() && ::fork() == 0) {
            // Nothing of the test's output stays open with it: the runner waits for its end.
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(null, fd);
            if (::setgid(account.gid()) == 0 && ::setuid(account.uid()) == 0) {
                char sleep[] = "/bin/sleep";
                char seconds[] = "600";
                char* argv[] = {sleep, seconds, nullptr};
                ::execve(sleep, argv, environ);
            }
            ::_exit(1);
        }
        [[maybe_unused]] ssize_t n = ::write(report[1], account.name().data(), account.name().size());
        ::close(report[1]);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    std::string name;
    char buffer[128];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
        name.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(accountExists(name));
    ::kill(test, SIGKILL);
    int status = 0;
    ::waitpid(test, &status, 0);
    EXPECT_TRUE(waitFor([&] { return !accountExists(name); })) << name << " is left";
    if (accountExists(name))
        run({"/usr/sbin/userdel", name});
}

TEST(TestAccountTest, ARunRemovesOnlyTheAccountsOfEndedRuns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    const pid_t self = ::getpid();
    const pid_t ended = endedPid();
    const std::string tag = std::to_string(self);
    struct Case {
        std::string name;
        std::string comment;
        bool removed;
    };
    const Case cases[] = {
        // Marked by a run that has ended; by one whose pid another process has now; by this run.
        {"nshroadz" + tag, testRunMark(ended, 12345), true},
        {"nshroady" + tag, testRunMark(self, processStartTime(self) + 1), true},
        {"nshroadx" + tag, testRunMark(self, processStartTime(self)), false},
        // Named as the suite named them before the mark, without a comment: its run ended, or not.
        {"nshtest" + std::to_string(ended) + "x77", "", true},
        {"nshtest" + tag + "x78", "", false},
        // Not the suite's: a mark it never writes, a name of its form with a comment of someone else.
        {"nshother" + tag, "nsh test run by hand", false},
        {"nshtest" + std::to_string(ended) + "x79", "Somebody's account", false},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(makeAccount(c.name, c.comment)) << c.name;
    // Every test program of the suite sweeps at its first account, so a program beside this one
    // may remove an ended run's account first: what this sweep names is at most that account.
    const std::vector<std::string> removed = removeAccountsOfEndedRuns();
    for (const Case& c : cases) {
        EXPECT_EQ(!accountExists(c.name), c.removed) << c.name;
        EXPECT_LE(std::count(removed.begin(), removed.end(), c.name), c.removed ? 1 : 0) << c.name;
        if (accountExists(c.name))
            run({"/usr/sbin/userdel", c.name});
    }
}

} // namespace
