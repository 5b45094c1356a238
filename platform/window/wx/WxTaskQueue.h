// The hand-over to the GUI thread of a wx program: work posted from any thread runs on the GUI
// thread through the application's CallAfter, delivered by whichever toolkit loop runs, modal
// loops included. Installed on the GUI thread before the program's bus root and windows are made.
#pragma once

#include "platform/window/TaskQueue.h"

namespace nsh::window {

class WxTaskQueue final : public TaskQueue {
public:
    // False when no application object exists (before start-up or after exit): the work is dropped.
    bool post(std::function<void()> task) override;
};

// Makes the calling thread's task queue the wx one; call it on the GUI thread.
void installWxTaskQueue();

} // namespace nsh::window
