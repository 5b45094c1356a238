// StopSignal: a flag with a condition variable.
#include "service/WaitClock.h"

// Keeps a flag under a mutex and wakes every waiter when it is set; nothing here clears it, so
// later waits return at once.
void StopSignal::raise()
{
    {
        std::lock_guard lock(m_mutex);
        m_raised = true;
    }
    m_changed.notify_all();
}

bool StopSignal::raised() const
{
    std::lock_guard lock(m_mutex);
    return m_raised;
}

bool StopSignal::waitFor(std::chrono::milliseconds delay)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, delay, [this] { return m_raised; });
}
