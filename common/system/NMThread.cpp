// NMThread: start-once body, its own messages and its callers' requests served in turn.
#include "common/system/NMThread.h"

#include "common/system/DebugLog.h"

#include <system_error>

NMThread::NMThread() : m_running() {}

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
    {
        std::lock_guard guard(m_lock);
        m_own.push_back(text);
        if (text == kStopWord)
            m_stopPosted = true;
    }
    m_posted.notify_one();
    return true;
}

bool NMThread::postMessage(const std::string& text, uid_t caller, pid_t process)
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopPosted || !m_requests.push(caller, text, process))
            return false;
    }
    m_posted.notify_one();
    return true;
}

bool NMThread::getMessage(std::string& text)
{
    std::optional<uid_t> caller;
    return getMessage(text, caller);
}

bool NMThread::getMessage(std::string& text, std::optional<uid_t>& caller)
{
    std::unique_lock lock(m_lock);
    m_posted.wait(lock, [this] { return !m_own.empty() || !m_requests.empty(); });
    // An own message first, unless it is the stop word (the callers' requests queued before it
    // are done first; no request is queued after it), or an own message was the last one taken
    // while requests wait: own messages and requests then take turns, so a poll that takes longer
    // than its period (the next one is already waiting when it ends) never starves the callers.
    bool ownTurn = !m_own.empty() && (m_requests.empty() || (!m_ownTakenLast && m_own.front() != kStopWord));
    if (ownTurn) {
        std::string front = std::move(m_own.front());
        m_own.pop_front();
        if (front == kStopWord) {
            lock.unlock();
            logMessage("Ending button thread...");
            return false;
        }
        text = std::move(front);
        caller.reset();
        m_ownTakenLast = true;
        return true;
    }
    m_ownTakenLast = false;
    auto [uid, request] = *m_requests.pop();
    text = std::move(request);
    caller = uid;
    return true;
}
