// RootReaper: a detached watcher forked from the test. The watcher calls only what may be called
// in a child forked from a process with threads (system calls on buffers made before the fork).
#include "support/RootReaper.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace nsh::test {

namespace {

// What a scan needs, made before the fork: the entry to look for and room to read into.
struct Scan {
    std::string entry;      // "NSH_ROOT=<root>" with its terminating zero
    std::vector<char> text; // one process's environment
    std::vector<char> names;
};

bool holdsEntry(const char* text, size_t size, const std::string& entry)
{
    // Entries are zero-terminated; ENTRY carries its zero, so a longer root does not match.
    for (size_t at = 0; at + entry.size() <= size;) {
        if (std::memcmp(text + at, entry.data(), entry.size()) == 0)
            return true;
        const void* end = std::memchr(text + at, '\0', size - at);
        if (end == nullptr)
            return false;
        at = static_cast<size_t>(static_cast<const char*>(end) - text) + 1;
    }
    return false;
}

// Calls FOUND for every process (other than this one and SKIP) whose environment holds the entry.
template <typename Found>
void scanProcesses(Scan& scan, pid_t skip, Found found)
{
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    pid_t self = ::getpid();
    for (;;) {
        long n = ::syscall(SYS_getdents64, proc, scan.names.data(), scan.names.size());
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            const char* record = scan.names.data() + at;
            unsigned short length = 0;
            std::memcpy(&length, record + 16, sizeof length);
            const char* name = record + 19;
            at += length;
            pid_t pid = 0;
            for (const char* c = name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9') {
                    pid = 0;
                    break;
                }
                pid = pid * 10 + (*c - '0');
            }
            if (pid <= 0 || pid == self || pid == skip)
                continue;
            char path[48] = "/proc/";
            size_t used = 6;
            for (const char* c = name; *c != '\0' && used < 30; ++c)
                path[used++] = *c;
            std::memcpy(path + used, "/environ", 9);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            size_t have = 0;
            for (;;) {
                ssize_t got = ::read(fd, scan.text.data() + have, scan.text.size() - have);
                if (got <= 0)
                    break;
                have += static_cast<size_t>(got);
                if (have == scan.text.size())
                    break;
            }
            ::close(fd);
            if (holdsEntry(scan.text.data(), have, scan.entry))
                found(pid);
        }
    }
    ::close(proc);
}

Scan scanFor(const std::filesystem::path& root)
{
    Scan scan;
    scan.entry = "NSH_ROOT=" + root.string();
    scan.entry.push_back('\0');
    scan.text.resize(256 * 1024);
    scan.names.resize(32 * 1024);
    return scan;
}

// The watcher: waits for the order (or the test's death), kills what runs under the root until
// nothing does, then tells the test by closing DONE.
[[noreturn]] void watch(Scan& scan, pid_t test, int order, int done)
{
    // Nothing of the test's is kept open here but the two pipes: a test that waits for the end of
    // one of its pipes must not wait for this process.
    for (int fd = 0; fd < 65536; ++fd) {
        if (fd != order && fd != done)
            ::close(fd);
    }
    ::setsid();
    char byte = 0;
    while (::read(order, &byte, 1) < 0 && errno == EINTR) {
    }
    for (int round = 0; round < 50; ++round) {
        bool any = false;
        scanProcesses(scan, test, [&](pid_t pid) {
            any = true;
            ::kill(pid, SIGKILL);
        });
        if (!any)
            break;
        struct timespec pause {0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::close(done);
    ::_exit(0);
}

} // namespace

RootReaper::RootReaper(const std::filesystem::path& root)
{
    int order[2];
    int done[2];
    if (::pipe2(order, O_CLOEXEC) != 0)
        return;
    if (::pipe2(done, O_CLOEXEC) != 0) {
        ::close(order[0]);
        ::close(order[1]);
        return;
    }
    Scan scan = scanFor(root);
    pid_t test = ::getpid();
    pid_t middle = ::fork();
    if (middle == 0) {
        // The watcher is the child of a process that ends at once: it belongs to no tree of the test.
        if (::fork() == 0)
            watch(scan, test, order[0], done[1]);
        ::_exit(0);
    }
    ::close(order[0]);
    ::close(done[1]);
    if (middle < 0) {
        ::close(order[1]);
        ::close(done[0]);
        return;
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    m_order = order[1];
    m_done = done[0];
}

RootReaper::~RootReaper()
{
    if (m_order < 0)
        return;
    // A watcher that is gone already must not end the test with SIGPIPE: the signal is held back
    // for the write and taken if it came.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    char byte = 1;
    if (::write(m_order, &byte, 1) < 0 && errno == EPIPE) {
        struct timespec none {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(m_order);
    // The watcher closes its end when it has finished (or dies); a generous bound all the same.
    pollfd end{m_done, POLLIN, 0};
    while (::poll(&end, 1, 60000) < 0 && errno == EINTR) {
    }
    ::close(m_done);
}

std::vector<pid_t> processesUnderRoot(const std::filesystem::path& root)
{
    Scan scan = scanFor(root);
    std::vector<pid_t> found;
    scanProcesses(scan, 0, [&](pid_t pid) { found.push_back(pid); });
    return found;
}

} // namespace nsh::test
