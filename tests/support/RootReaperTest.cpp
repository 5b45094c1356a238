// A test's root ends the processes that run under it: when the root goes, and when the test process
// is killed before it can unwind (as the test runner kills a test that ran out of time).
#include "support/RootReaper.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nsh::test::processesUnderRoot;

// A process that would run for long under the current NSH_ROOT, started detached as the service
// manager starts a service: its parent ends at once, so it is no child of the caller.
void startDetachedSleeper()
{
    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        char sleep[] = "sleep";
        char seconds[] = "600";
        char* argv[] = {sleep, seconds, nullptr};
        pid_t sleeper = 0;
        ::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(middle, &status, 0);
}

TEST(RootReaperTest, AProcessUnderTheRootEndsWithTheRoot)
{
    std::filesystem::path path;
    {
        nsh::test::TempRoot root;
        path = root.path();
        startDetachedSleeper();
        ASSERT_TRUE(nsh::test::waitFor([&] { return processesUnderRoot(path).size() == 1; }));
    }
    EXPECT_TRUE(processesUnderRoot(path).empty());
}

TEST(RootReaperTest, AProcessUnderTheRootEndsWhenTheTestIsKilled)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t test = ::fork();
    if (test == 0) {
        // The test that dies: its root, a detached process under it, then it waits to be killed.
        ::close(report[0]);
        nsh::test::TempRoot root;
        startDetachedSleeper();
        nsh::test::waitFor([&] { return processesUnderRoot(root.path()).size() == 1; });
        std::string path = root.path().string();
        [[maybe_unused]] ssize_t n = ::write(report[1], path.data(), path.size());
        ::close(report[1]);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    std::string path;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
        path.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(processesUnderRoot(path).size(), 1u);
    ::kill(test, SIGKILL);
    int status = 0;
    ::waitpid(test, &status, 0);
    EXPECT_TRUE(nsh::test::waitFor([&] { return processesUnderRoot(path).empty(); }));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace
