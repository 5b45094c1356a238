// The semaphore on std::atomic's wait and notify: the count is the word the waiters sleep on.
#include "platform/system/Semaphore.h"

namespace nsh::system {

bool Semaphore::tryWait()
{
    int32_t count = m_count.load();
    while (count > 0) {
        if (m_count.compare_exchange_weak(count, count - 1))
            return true;
    }
    return false;
}

void Semaphore::wait()
{
    // The wait returns once the count is no longer 0 (a post came, or came before the wait
    // looked); another taker may still win the unit, and then this one waits again.
    while (!tryWait())
        m_count.wait(0);
}

bool Semaphore::post()
{
    int32_t count = m_count.load();
    do {
        if (count >= m_maximum)
            return false;
    } while (!m_count.compare_exchange_weak(count, count + 1));
    // The library makes the wake-up call only when a thread waits on the count.
    m_count.notify_one();
    return true;
}

} // namespace nsh::system
