// RootReaper: a detached watch of the test's root. The watcher calls only what may be called in a
// child forked from a process with threads (system calls on buffers made before the fork).
#include "support/RootReaper.h"

#include "support/DetachedWatch.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace nsh::test {

// What a scan needs, made before the fork: the entry to look for and room to read into.
struct RootScan {
    std::string entry;      // "NSH_ROOT=<root>" with its terminating zero
    std::vector<char> text; // one process's environment
    std::vector<char> names;
};

namespace {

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
void scanProcesses(RootScan& scan, pid_t skip, Found found)
{
    const pid_t self = ::getpid();
    forEachProcess(scan.names, [&](pid_t pid, const char* name) {
        if (pid == self || pid == skip)
            return;
        char path[48] = "/proc/";
        size_t used = 6;
        for (const char* c = name; *c != '\0' && used < 30; ++c)
            path[used++] = *c;
        std::memcpy(path + used, "/environ", 9);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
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
    });
}

RootScan scanFor(const std::filesystem::path& root)
{
    RootScan scan;
    scan.entry = "NSH_ROOT=" + root.string();
    scan.entry.push_back('\0');
    scan.text.resize(256 * 1024);
    scan.names.resize(32 * 1024);
    return scan;
}

// What the watcher does once told (or once the test died): kills what runs under the root until
// nothing does.
void endProcessesUnderRoot(RootScan& scan, pid_t test)
{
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
}

} // namespace

RootReaper::RootReaper(const std::filesystem::path& root)
    : m_scan(std::make_unique<RootScan>(scanFor(root))),
      m_watch([scan = m_scan.get(), test = ::getpid()] { endProcessesUnderRoot(*scan, test); })
{
}

RootReaper::~RootReaper() = default;

std::vector<pid_t> processesUnderRoot(const std::filesystem::path& root)
{
    RootScan scan = scanFor(root);
    std::vector<pid_t> found;
    scanProcesses(scan, 0, [&](pid_t pid) { found.push_back(pid); });
    return found;
}

} // namespace nsh::test
