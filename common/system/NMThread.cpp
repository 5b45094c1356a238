// NMThread: start-once body and semaphore-guarded message queue.
#include "common/system/NMThread.h"

#include "common/system/DebugLog.h"

#include <system_error>

NMThread::NMThread() : m_running(), m_queueLock(), m_messageCount(0) {}

NMThread::~NMThread()
{
    // A thread still attached here was never joined; the owner broke the stop-join-destroy order.
    // Detach rather than let std::thread end the process.
    if (m_thread.joinable())
        m_thread.detach();
}

bool NMThread::start()
{
    if (!m_running.tryWait())
        return false;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        logMessage("NMThread::start: thread creation failed: %s", e.what());
        m_running.post();
        return false;
    }
    return true;
}

bool NMThread::join()
{
    if (m_running.tryWait()) {
        m_running.post();
        return true;
    }
    if (!m_thread.joinable())
        return true; // joined before
    try {
        m_thread.join();
        return true;
    } catch (const std::system_error& e) {
        // A thread cannot be terminated safely here. The body may still run, so the object stays
        // marked as started: a second start could otherwise run the body twice at once.
        logMessage("NMThread::join: wait failed (%s); the thread is left running", e.what());
        return false;
    }
}

void NMThread::stop()
{
    postMessage(kStopWord);
}

bool NMThread::postMessage(const std::string& text)
{
    m_queueLock.wait();
    m_queue.push_back(text);
    m_queueLock.post();
    m_messageCount.post();
    return true;
}

bool NMThread::getMessage(std::string& text)
{
    m_messageCount.wait();
    m_queueLock.wait();
    std::string front = std::move(m_queue.front());
    m_queue.pop_front();
    m_queueLock.post();
    if (front == kStopWord) {
        logMessage("Ending button thread...");
        return false;
    }
    text = std::move(front);
    return true;
}
