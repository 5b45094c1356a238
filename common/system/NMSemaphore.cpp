// NMSemaphore on the platform's semaphore.
#include "common/system/NMSemaphore.h"

#include <algorithm>

NMSemaphore::NMSemaphore() : m_semaphore(1, 1) {}

// A negative count starts at 0, one above 0x7fffffff starts at that maximum; clamping comes before
// the cast, which could otherwise change the value.
NMSemaphore::NMSemaphore(long initialCount)
    : m_semaphore(static_cast<int32_t>(std::clamp(initialCount, 0L, 0x7fffffffL)), 0x7fffffff)
{
}

NMSemaphore::~NMSemaphore() = default;

bool NMSemaphore::tryWait()
{
    return m_semaphore.tryWait();
}

bool NMSemaphore::wait()
{
    m_semaphore.wait();
    return true;
}

bool NMSemaphore::post()
{
    return m_semaphore.post();
}
