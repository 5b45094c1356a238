// The hand-over to the GUI thread of a wx program: work posted from any thread runs on the GUI
// thread through the application's CallAfter, delivered by whichever toolkit loop runs, modal
// loops included. Installed on the GUI thread before the program's bus root and windows are made.
#pragma once

#include "platform/window/TaskQueue.h"

#include <memory>
#include <mutex>

namespace nsh::window {

class WxTaskQueue final : public TaskQueue {
public:
    // False when no application object exists (before start-up or after exit) or the queue was
    // closed: the work is dropped.
    bool post(std::function<void()> task) override;
    // Takes no more work. The application calls it at its exit, before its object goes, so that
    // a worker that ends late never posts to an application object being destroyed.
    void close();

private:
    std::mutex m_mutex;
    bool m_closed = false;
};

// Makes the calling thread's task queue the wx one; call it on the GUI thread.
std::shared_ptr<WxTaskQueue> installWxTaskQueue();

} // namespace nsh::window
