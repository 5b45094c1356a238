// The worker thread of the system: one body that runs once, and a first-in-first-out queue of
// narrow text messages. Posting the stop word "NMThread.Stop" ends a queue-driven body.
#pragma once

#include "common/system/NMSemaphore.h"

#include <deque>
#include <string>
#include <thread>

class NMThread {
public:
    static constexpr const char* kStopWord = "NMThread.Stop";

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
    // Queues a copy of the text; callable from any thread.
    bool postMessage(const std::string& text);

protected:
    // Takes the oldest message, waiting while the queue is empty; false for the stop word.
    bool getMessage(std::string& text);
    virtual void run() = 0;

private:
    NMSemaphore m_running;
    NMSemaphore m_queueLock;
    NMSemaphore m_messageCount;
    std::thread m_thread;
    std::deque<std::string> m_queue;
};
