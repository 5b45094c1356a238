// A watcher process that is no child of the test (a kill of the test's process tree does not reach
// it) and does one piece of clean-up work: when the test tells it to, or when the test process dies
// without unwinding (a crash, or the kill of a test that ran out of time). Beside it, the walk over
// the machine's processes that such work uses.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace nsh::test {

class DetachedWatch {
public:
    // WORK runs in the watcher, a child forked from a process that may have threads: it may call
    // only what is safe there (system calls on buffers made before the fork, no allocation).
    explicit DetachedWatch(std::function<void()> work);
    // Tells the watcher to do its work and waits until it has.
    ~DetachedWatch();
    DetachedWatch(const DetachedWatch&) = delete;
    DetachedWatch& operator=(const DetachedWatch&) = delete;

    // False when no watcher could be started; the owner then does the work itself.
    bool watching() const { return m_order >= 0; }

private:
    int m_order = -1; // written to (or closed, by the test's death) when the work is to be done
    int m_done = -1;  // closed by the watcher once it is done
};

// Calls FOUND(pid, name) for every process of the machine, NAME being its folder's name in /proc
// (at most 24 digits). NAMES is the room the folder is read into; nothing is allocated, so a
// watcher may call it.
template <typename Found>
void forEachProcess(std::vector<char>& names, Found found)
{
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    for (;;) {
        long n = ::syscall(SYS_getdents64, proc, names.data(), names.size());
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            const char* record = names.data() + at;
            unsigned short length = 0;
            std::memcpy(&length, record + 16, sizeof length);
            const char* name = record + 19;
            at += length;
            pid_t pid = 0;
            size_t digits = 0;
            for (const char* c = name; *c != '\0'; ++c, ++digits) {
                if (*c < '0' || *c > '9' || digits == 24) {
                    pid = 0;
                    break;
                }
                pid = pid * 10 + (*c - '0');
            }
            if (pid > 0)
                found(pid, name);
        }
    }
    ::close(proc);
}

} // namespace nsh::test
