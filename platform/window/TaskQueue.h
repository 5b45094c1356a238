// Handing work to one thread: the queue a thread receives its window messages through. A thread
// without a toolkit uses its EventLoop; a wx program installs the toolkit's queue on its GUI
// thread (platform/window/wx), so the same code works in both.
#pragma once

#include <functional>
#include <memory>

namespace nsh::window {

class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    // Queues a task to run on the queue's thread, in posting order; callable from any thread.
    // False when the thread no longer takes work (the task is then dropped).
    virtual bool post(std::function<void()> task) = 0;
};

// The queue of the calling thread: the one installed for it, else its EventLoop.
std::shared_ptr<TaskQueue> currentTaskQueue();
// Makes `queue` the calling thread's queue (nullptr goes back to the EventLoop).
void installTaskQueue(std::shared_ptr<TaskQueue> queue);

} // namespace nsh::window
