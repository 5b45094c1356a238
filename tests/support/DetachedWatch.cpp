// DetachedWatch: the watcher is the child of a process that ends at once; it keeps only its two
// pipes open, so a test that waits for the end of one of its own pipes never waits for it.
#include "support/DetachedWatch.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>

namespace nsh::test {

namespace {

[[noreturn]] void watch(const std::function<void()>& work, int order, int done)
{
    for (int fd = 0; fd < 65536; ++fd) {
        if (fd != order && fd != done)
            ::close(fd);
    }
    ::setsid();
    char byte = 0;
    while (::read(order, &byte, 1) < 0 && errno == EINTR) {
    }
    work();
    ::close(done);
    ::_exit(0);
}

} // namespace

DetachedWatch::DetachedWatch(std::function<void()> work)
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
    pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0)
            watch(work, order[0], done[1]);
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

DetachedWatch::~DetachedWatch()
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

} // namespace nsh::test
