// One blocking disk job at a time on a thread of its own, its end handed back to the thread that
// made the object (the GUI thread of a windowed program) through that thread's task queue. The
// window that owns the object gets its end only while it lives; a window that goes never waits
// for its job.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace nsh::window {
class TaskQueue;
}

class NSHDiskWork {
public:
    NSHDiskWork();
    // Never waits: a running job is left to end on its own and its end is not delivered. Its
    // thread is kept by the process until it ends (see joinLeftoverJobs).
    ~NSHDiskWork();
    NSHDiskWork(const NSHDiskWork&) = delete;
    NSHDiskWork& operator=(const NSHDiskWork&) = delete;

    // Runs job on the worker and then done on the owner's thread. The job works on copies of what
    // it needs (values, shared_ptrs); it must not touch windows nor its owner, which may be gone
    // before it ends. False (and nothing runs) while a job's end is pending.
    bool start(std::function<void()> job, std::function<void()> done);
    // A job started whose end has not run yet. On the owner's thread.
    bool isBusy() const;

    // Waits for the jobs whose owners went before they ended. A windowed program calls it once
    // its toolkit has ended (after wxEntry), off any window, so that no job outlives the process
    // data it reads; a job started afterwards is not waited for.
    static void joinLeftoverJobs();
    // The jobs left by their owners that have not been joined yet, ended or not.
    static size_t leftoverJobCount();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::shared_ptr<nsh::window::TaskQueue> m_queue;
    std::thread m_thread;
};
