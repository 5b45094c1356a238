// Waitable timers as entries of the arming thread's event loop.
#include "platform/window/WaitableTimer.h"

namespace nsh::window {

WaitableTimer::~WaitableTimer()
{
    if (m_loop)
        m_loop->removeTimer(m_id);
}

bool WaitableTimer::set(std::chrono::milliseconds due, std::chrono::milliseconds period,
                        std::function<void()> routine)
{
    // A refused call leaves an earlier arming in force.
    if (!routine || due.count() < 0 || period.count() < 0)
        return false;
    auto loop = EventLoop::current();
    // m_id was issued by m_loop, so arming from another thread first gives up the old loop's entry
    // and takes a new one here; re-arming on the same loop keeps the id.
    if (m_loop != loop) {
        if (m_loop)
            m_loop->removeTimer(m_id);
        m_loop = loop;
        m_id = m_loop->addTimer();
    }
    m_loop->armTimer(m_id, m_loop->clock()->now() + due, period, std::move(routine));
    return true;
}

void WaitableTimer::cancel()
{
    if (m_loop)
        m_loop->disarmTimer(m_id);
}

} // namespace nsh::window
