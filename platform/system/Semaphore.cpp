// The futex semaphore: the count is the futex word; sleepers are counted so a post wakes only
// when someone sleeps.
#include "platform/system/Semaphore.h"

#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    while (!tryWait()) {
        // Counted before the count is looked at again in the kernel: a post that gave a unit
        // after this sees the sleeper and wakes it, or the kernel sees the unit and does not sleep.
        m_sleepers.fetch_add(1);
        ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&m_count), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        m_sleepers.fetch_sub(1);
    }
}

bool Semaphore::post()
{
    int32_t count = m_count.load();
    do {
        if (count >= m_maximum)
            return false;
    } while (!m_count.compare_exchange_weak(count, count + 1));
    if (m_sleepers.load() > 0)
        ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&m_count), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    return true;
}

} // namespace nsh::system
