// The steady and the manual clock.
#include "platform/window/Clock.h"

#include <vector>

namespace nsh::window {

std::shared_ptr<Clock> SteadyClock::shared()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

// Starts at an arbitrary point well away from the epoch, so due times before "now" stay valid.
ManualClock::ManualClock() : m_now(TimePoint{} + std::chrono::hours(24)) {}

Clock::TimePoint ManualClock::now() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_now;
}

int ManualClock::watch(std::function<void()> wake)
{
    std::lock_guard<std::mutex> guard(m_lock);
    int token = m_nextToken++;
    m_watchers.emplace(token, std::move(wake));
    return token;
}

void ManualClock::unwatch(int token)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_watchers.erase(token);
}

void ManualClock::advance(Duration by)
{
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_now += by;
        for (const auto& [token, wake] : m_watchers)
            wakes.push_back(wake);
    }
    for (const auto& wake : wakes)
        wake();
}

} // namespace nsh::window
