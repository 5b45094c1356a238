// The worker thread of the system: one body that runs once, and a queue of narrow text messages.
// The thread's own messages come first, in posting order, but never two in a row while a caller's
// request waits; the requests of callers (the uids of the processes that sent them) wait in a
// bounded queue per caller and are taken in turn, one of each caller. Posting the stop word "NMThread.Stop" ends a queue-driven body once what was queued
// before it is done.
#pragma once

#include "common/system/CallerQueues.h"
#include "common/system/NMSemaphore.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

class NMThread {
public:
    static constexpr const char* kStopWord = "NMThread.Stop";
    // The requests of one process of a caller that may wait at once, and the callers that may have
    // requests waiting; a request past them is refused.
    static constexpr size_t kMaxQueuedPerCaller = 64;
    static constexpr size_t kMaxCallers = 256;

    NMThread();
    // Neither stops nor waits for the thread: owners stop, then join, then destroy.
    virtual ~NMThread();

    NMThread(const NMThread&) = delete;
    NMThread& operator=(const NMThread&) = delete;

    // Starts the body; false when this object was started before or the thread could not be made.
    bool start();
    // Waits for the body to end; true at once for an object never started.
    bool join();
    // Posts the stop word; it takes its turn behind the messages already queued.
    void stop();
    // Queues a copy of the text as the thread's own message; callable from any thread.
    bool postMessage(const std::string& text);
    // Queues a copy of a request of CALLER, written by its process PROCESS; false (nothing queued)
    // when that process already has kMaxQueuedPerCaller requests waiting (each process of a caller
    // has its own share, see CallerQueues), when kMaxCallers others have, or once the stop word
    // was posted. Callable from any thread.
    bool postMessage(const std::string& text, uid_t caller, pid_t process = 0);

protected:
    // Takes the next message, waiting while there is none: the oldest own message, else (or when
    // the last one taken was an own message) the next caller's request in turn (CALLER says whose;
    // none for an own message). False for the stop
    // word, once the requests queued before it are done.
    bool getMessage(std::string& text);
    bool getMessage(std::string& text, std::optional<uid_t>& caller);
    virtual void run() = 0;

private:
    NMSemaphore m_running;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_posted;
    std::deque<std::string> m_own;
    CallerQueues<std::string> m_requests{kMaxQueuedPerCaller, kMaxCallers};
    bool m_stopPosted = false;
    // The last message taken was an own message: a waiting request goes next.
    bool m_ownTakenLast = false;
};
