// The runs' timer as one entry of the owning thread's event loop.
#include "platform/window/RunsTimer.h"

#include <mutex>

namespace nsh::window {

// Hooks and the timer routine hold this weakly. The loop keeps the routine and Shared keeps the
// loop, so a strong reference there would form a cycle.
struct RunsTimer::Shared {
    std::shared_ptr<EventLoop> loop;
    int id = 0;
    std::vector<nsh::ipc::RefusalRuns*> runs;
    std::mutex lock;
    bool alive = true;
};

RunsTimer::RunsTimer(std::vector<nsh::ipc::RefusalRuns*> runs) : m_shared(std::make_shared<Shared>())
{
    m_shared->loop = EventLoop::current();
    m_shared->id = m_shared->loop->addTimer();
    m_shared->runs = std::move(runs);
    std::weak_ptr<Shared> weak = m_shared;
    for (nsh::ipc::RefusalRuns* runs : m_shared->runs)
        runs->setDue([weak] {
            if (auto shared = weak.lock())
                arm(shared);
        });
}

// Clearing `alive` under the lock comes first: an arm() already under way on another thread then
// returns before it touches the timer, and cannot arm it again after removal.
RunsTimer::~RunsTimer()
{
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->alive = false;
    }
    for (nsh::ipc::RefusalRuns* runs : m_shared->runs)
        runs->setDue({});
    m_shared->loop->removeTimer(m_shared->id);
}

void RunsTimer::arm(const std::shared_ptr<Shared>& shared)
{
    // Ticking also ends what is due already; the earliest end left arms the timer, on the loop's
    // own clock.
    std::optional<nsh::ipc::RefusalRuns::Clock::duration> next;
    // Keeps the smallest time left: 800 ms, nothing and 300 ms give 300. If no run reports one,
    // the timer is disarmed below.
    for (nsh::ipc::RefusalRuns* runs : shared->runs) {
        std::optional<nsh::ipc::RefusalRuns::Clock::duration> left = runs->tick();
        if (left && (!next || *left < *next))
            next = left;
    }
    std::lock_guard guard(shared->lock);
    if (!shared->alive)
        return;
    if (!next) {
        shared->loop->disarmTimer(shared->id);
        return;
    }
    std::weak_ptr<Shared> weak = shared;
    // A negative time left is raised to zero, making the timer due now. The period is zero because
    // the routine calls arm() again, which picks the next due time afresh.
    shared->loop->armTimer(shared->id, shared->loop->clock()->now() + std::max(*next, Clock::Duration::zero()),
                           Clock::Duration::zero(), [weak] {
                               if (auto alive = weak.lock())
                                   arm(alive);
                           });
}

} // namespace nsh::window
