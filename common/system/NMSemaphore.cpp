// NMSemaphore on a mutex and condition variable.
#include "common/system/NMSemaphore.h"

NMSemaphore::NMSemaphore() : m_count(1), m_maximum(1) {}

NMSemaphore::NMSemaphore(long initialCount) : m_count(initialCount), m_maximum(0x7fffffff) {}

NMSemaphore::~NMSemaphore() = default;

bool NMSemaphore::tryWait()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_count <= 0)
        return false;
    --m_count;
    return true;
}

bool NMSemaphore::wait()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_available.wait(guard, [this] { return m_count > 0; });
    --m_count;
    return true;
}

bool NMSemaphore::post()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_count >= m_maximum)
            return false;
        ++m_count;
    }
    m_available.notify_one();
    return true;
}
