// Process starts from argument vectors: only the given standard output reaches the child, the
// environment is the one given, a missing program is reported, and a start as another user needs
// root.
#include "platform/session/ChildProcess.h"
#include "platform/session/UserProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nsh::session;

// Starts a helper program through startChild or startProcessAsUser, with a pipe as its standard
// output, and judges the start by what the helper prints about its descriptors, session, user and
// environment. Tests of plain starts share one capture helper that drains the pipe and reaps the
// child. Failed starts are judged by the errno value returned and by the pid left at -1. The last
// test gives up root in a forked child first, because the test process itself could not get root
// back.
std::string fakeProgram()
{
    return (nsh::test::binaryFolder() / "fake_ea_launcher").string();
}

// Starts the described child with a pipe as its standard output and returns what the child printed, one
// entry per line.
std::vector<std::string> runCapturing(ChildSpec spec, int& error)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    spec.standardOutput = fds[1];
    pid_t pid = -1;
    error = startChild(spec, pid);
    // The parent's write end has to go before the reading starts: while it is open, read would
    // wait for more instead of returning 0 when the child exits.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    // After a failed start there is no child to wait for, and a pid of -1 would make waitpid take
    // any child of the test.
    if (error == 0)
        waitpid(pid, nullptr, 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // The helper ends its lines with CR LF. getline removes the LF and the cut at the first CR
    // removes the rest; a line without a CR stays whole.
    while (std::getline(in, line))
        lines.push_back(line.substr(0, line.find('\r')));
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> environmentOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> env;
    for (const auto& line : lines) {
        if (line.rfind("env:", 0) == 0)
            env.push_back(line.substr(4));
    }
    return env;
}

TEST(ChildProcessTest, OnlyTheStandardOutputReachesTheChild)
{
    // A descriptor the caller left inheritable must not reach the child either.
    int leaked = open("/dev/zero", O_RDONLY);
    // A number below 3 would be one of the standard descriptors, and the leak could not be told
    // apart from them in the "fds=0,1,2" check.
    ASSERT_GE(leaked, 3);
    ChildSpec spec;
    spec.argv = {fakeProgram(), "Identity"};
    spec.environment = std::vector<std::string>{"ONLY=this", "AND=that"};
    int error = -1;
    auto lines = runCapturing(spec, error);
    close(leaked);
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(has(lines, "fd0=/dev/null"));
    EXPECT_TRUE(has(lines, "fd2=/dev/null"));
    EXPECT_TRUE(has(lines, "fds=0,1,2"));
    EXPECT_TRUE(has(lines, "sid=" + std::to_string(getsid(0)))); // no session of its own unless asked
    EXPECT_EQ(environmentOf(lines), (std::vector<std::string>{"ONLY=this", "AND=that"}));
}

TEST(ChildProcessTest, WordsTravelUnchanged)
{
    ChildSpec spec;
    // Quotes, a space, an empty word and a command substitution would each change if the words
    // were joined and passed through a shell.
    spec.argv = {fakeProgram(), "Echo", "se\"rial", "two words", "", "$(touch /tmp/x)", "'"};
    int error = -1;
    auto lines = runCapturing(spec, error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"se\"rial", "two words", "", "$(touch /tmp/x)", "'"}));
}

TEST(ChildProcessTest, AMissingProgramIsReportedAndLeavesNoChild)
{
    nsh::test::TempRoot root;
    ChildSpec spec;
    spec.argv = {(root.path() / "nemro_ea_launcher").string(), "GetActionsList"};
    pid_t pid = 0;
    EXPECT_EQ(startChild(spec, pid), ENOENT);
    EXPECT_EQ(pid, -1);
    // With no child left, running or unreaped, waitpid fails with ECHILD. A return of 0 would mean
    // a child is still running, a pid that one had been left unreaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // This file exists but has no execute permission, so the error differs from that of a missing
    // one.
    spec.argv = {"/dev/null"};
    EXPECT_EQ(startChild(spec, pid), EACCES);
    spec.argv = {};
    EXPECT_EQ(startChild(spec, pid), EINVAL);
}

TEST(UserProcessTest, TheCallersOwnUserGetsItsOwnEnvironmentOnly)
{
    nsh::test::TempRoot root;
    // Set in the caller alone, so finding it in the child's output would prove that the caller's
    // environment was inherited.
    setenv("NSH_TEST_CALLER_ONLY", "1", 1);
    ConsoleSession session;
    session.uid = getuid();
    session.userName = "me";
    UserToken token = tokenForSession(session);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = -1;
    ASSERT_EQ(startProcessAsUser(token, {fakeProgram(), "Identity"}, fds[1], pid), 0);
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    unsetenv("NSH_TEST_CALLER_ONLY");
    EXPECT_EQ(text.find("NSH_TEST_CALLER_ONLY"), std::string::npos);
    EXPECT_NE(text.find("env:HOME=" + token.home + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("env:NSH_ROOT=" + root.path().string() + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("uid=" + std::to_string(getuid()) + "\r\n"), std::string::npos);
}

TEST(UserProcessTest, AnotherUserNeedsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become an unprivileged caller";
    // A child that is no longer root tries to start a program as root.
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since a process that has given up uid 0 may no longer change its
        // gid.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        ConsoleSession session;
        session.uid = 0;
        session.userName = "root";
        pid_t pid = -1;
        int error = startProcessAsUser(tokenForSession(session), {fakeProgram(), "Quiet"}, -1, pid);
        // _exit keeps the forked copy from running the rest of the test program. Status 0 means
        // EPERM and no pid, 1 any other outcome, 2 that root could not be given up.
        _exit(error == EPERM && pid == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
