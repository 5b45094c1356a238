// ShowInfoRuns: the queue of arrived drives and the thread that makes their launcher runs.
#include "service/ShowInfoRuns.h"

#include "common/system/DebugLog.h"

ShowInfoRuns::ShowInfoRuns(std::function<void(const std::string& deviceId)> run) : m_run(std::move(run))
{
}

ShowInfoRuns::~ShowInfoRuns()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        m_waiting.clear();
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ShowInfoRuns::add(const std::string& deviceId)
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopping)
            return;
        if (m_waiting.size() >= kMaxWaiting) {
            logMessage("ShowInfoRuns::add: %zu drives wait for their launcher runs; %s is not shown\n", m_waiting.size(),
                       escapedForLog(deviceId).c_str());
            return;
        }
        m_waiting.push_back(deviceId);
        // The thread is made with the first drive: a service without drives starts none.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { serve(); });
    }
    m_changed.notify_one();
}

void ShowInfoRuns::serve()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping)
            return;
        std::string deviceId = std::move(m_waiting.front());
        m_waiting.pop_front();
        guard.unlock();
        m_run(deviceId);
        guard.lock();
    }
}
