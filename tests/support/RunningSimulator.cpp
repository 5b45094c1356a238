#include "support/RunningSimulator.h"

#include "support/ConsoleUserSide.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace nsh::test {

namespace {

std::string simulatorProgram()
{
    return (binaryFolder().parent_path() / "bin" / "nsh_simulator").string();
}

} // namespace

int runSimulator(const std::vector<std::string>& arguments, std::string* output, bool quietErrors)
{
    // The machine's hardware is its owner's to handle: the console user's side has the root side
    // plug, press and read the machine's status for it.
    if (onConsoleUserSide()) {
        const nlohmann::json answer = askRootSide({{"op", "simulator"}, {"arguments", arguments}});
        if (output)
            *output = answer.value("output", "");
        return answer.value("status", -1);
    }
    std::vector<std::string> argv{simulatorProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(std::move(argv), output, quietErrors);
}

int runProgram(std::vector<std::string> argv, std::string* output, bool quietErrors)
{
    // Everything the child needs is made before the fork: it only redirects and executes.
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        if (quietErrors)
            dup2(fds[1], 2);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunningSimulator::RunningSimulator(std::filesystem::path machineFile, std::filesystem::path log)
    : m_machineFile(std::move(machineFile)), m_log(std::move(log))
{
    start();
}

bool RunningSimulator::start()
{
    if (m_pid > 0)
        return m_ready;
    std::string path = simulatorProgram();
    std::string machineFile = m_machineFile.string();
    int logFd = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // The machine goes with a test that ended without stopping it (a crash, an abort), and
        // it writes to its log, never to the test's output: a machine left behind would keep
        // the test runner waiting for that output to end.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        execl(path.c_str(), path.c_str(), "serve", machineFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (logFd >= 0)
        ::close(logFd);
    // Until the machine is up, status says there is none: expected here, so not shown.
    m_ready = waitFor([] { return runSimulator({"status"}, nullptr, true) == 0; });
    return m_ready;
}

int RunningSimulator::stop()
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; })) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    m_ready = false;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace nsh::test
