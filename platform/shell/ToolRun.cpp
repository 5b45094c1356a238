// Tool runs: the child's end is watched through a process descriptor, so a time-out needs no
// polling; a child that outlives the time-out is killed and reaped, never left behind.
#include "platform/shell/ToolRun.h"

#include "platform/session/ChildProcess.h"
#include "platform/shell/ShellFolders.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nsh::shell {

namespace {

// Runs a tool as a child process, gathers its output and exit status, and works out where the
// tools live. runTool gives the child a pipe as standard output, waits on the pipe and the child
// together, calls drain as data comes and ends with one reap, whether the child finished or was
// killed. toolProgram and systemFolder depend on a folder that setToolFolder can replace, so
// access to it goes through g_lock; while it is empty, moduleFolder() is used.
std::mutex g_lock;
std::filesystem::path g_toolFolder;

// Reads what is there; false once the pipe has ended.
bool drain(int fd, std::string& output)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Bytes past the limit are read and dropped, so a talkative child does not block on a
            // full pipe. With 65000 bytes held and 4096 read, room is 536.
            size_t room = kMaxToolOutput - std::min(output.size(), kMaxToolOutput);
            output.append(buffer, std::min(static_cast<size_t>(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the pipe; an error such as EAGAIN, when the pipe is empty for now,
        // leaves it counted as open.
        return n < 0;
    }
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ToolRun runTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout)
{
    ToolRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.startError = errno;
        return run;
    }
    session::ChildSpec spec;
    spec.argv.push_back(program.string());
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.standardOutput = pipeFds[1];
    pid_t pid = -1;
    // The parent's write end is closed right after the start, whatever its result: kept open, it
    // would stop drain from ever seeing the end of the pipe.
    run.startError = session::startChild(spec, pid);
    ::close(pipeFds[1]);
    if (run.startError != 0) {
        ::close(pipeFds[0]);
        return run;
    }
    run.started = true;

    int fd = pipeFds[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool pipeOpen = true;
    bool ended = false;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (pidfd < 0) {
            // Without process descriptors the child's end is asked for now and then.
            siginfo_t info{};
            // WNOWAIT leaves the ended child unreaped, so that reap can still collect its status.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                ended = true;
            left = std::min(left, std::chrono::milliseconds(20));
        }
        // poll ignores a negative descriptor, so an ended pipe or a missing pidfd drops out of the
        // wait.
        pollfd fds[2] = {{pipeOpen ? fd : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ready = ended ? 0 : ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            pipeOpen = drain(fd, run.output);
        if (pidfd >= 0 && (fds[1].revents & POLLIN))
            ended = true;
    }
    if (!ended) {
        run.timedOut = true;
        ::kill(pid, SIGKILL);
    }
    run.exitCode = reap(pid);
    // Picks up what was written just before the end. Reads are non-blocking, so a descendant that
    // still holds the pipe cannot stall this.
    if (pipeOpen)
        drain(fd, run.output);
    if (pidfd >= 0)
        ::close(pidfd);
    ::close(fd);
    if (run.timedOut)
        run.exitCode = -1;
    return run;
}

std::filesystem::path toolProgram(const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_toolFolder.empty())
            return g_toolFolder / name;
    }
    return moduleFolder() / name;
}

std::filesystem::path systemFolder()
{
    // Joining an empty name leaves a trailing separator, which parent_path removes: "/opt/t"
    // becomes "/opt/t/", then "/opt/t" again.
    return toolProgram("").parent_path();
}

void setToolFolder(const std::filesystem::path& folder)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_toolFolder = folder;
}

} // namespace nsh::shell
