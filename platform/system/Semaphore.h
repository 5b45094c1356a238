// A counting semaphore with a maximum count, on the count's own atomic wait: taking and giving
// back a unit costs no system call unless a thread has to sleep or be woken, and a woken thread
// leaves no second wake behind it (as a condition variable's mutex does when it is taken back
// after the wait).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace nsh::system {

class Semaphore {
public:
    // The initial count is kept between 0 and the maximum.
    Semaphore(int32_t initialCount, int32_t maximumCount)
        : m_count(std::clamp(initialCount, int32_t(0), std::max(maximumCount, int32_t(0)))), m_maximum(maximumCount)
    {
    }

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes one unit without waiting; true when a unit was taken.
    bool tryWait();
    // Waits without time limit for one unit.
    void wait();
    // Gives one unit back; false when the maximum count would be exceeded.
    bool post();

private:
    std::atomic<int32_t> m_count;
    const int32_t m_maximum;
};

} // namespace nsh::system
