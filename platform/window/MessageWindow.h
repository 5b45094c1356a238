// A hidden message window: it belongs to the thread that made it and runs the work handed to it
// on that thread, through the thread's task queue (its EventLoop, or the toolkit in a wx program).
// It has a class name and a title, is never shown, and drops work still queued when destroyed.
#pragma once

#include "platform/window/TaskQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace nsh::window {

class MessageWindow {
public:
    // Made on, and owned by, the thread that is to run its work.
    MessageWindow(std::string className, std::string title);
    ~MessageWindow();

    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Any thread: queues `work` for the window's thread. False when the queue refused it; the work
    // is then dropped.
    bool post(std::function<void()> work);

    const std::string& className() const { return m_className; }
    const std::string& title() const { return m_title; }

private:
    std::string m_className;
    std::string m_title;
    std::shared_ptr<TaskQueue> m_queue;
    // Cleared on the window's thread when the window goes; work that arrives later is dropped.
    std::shared_ptr<std::atomic<bool>> m_alive;
};

} // namespace nsh::window
