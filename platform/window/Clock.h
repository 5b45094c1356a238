// The time source of a thread's event loop and its timers: the steady clock, or a manual clock
// that tests advance by hand.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace nsh::window {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // True when the clock follows real time, so a loop may sleep on a kernel timer until a due
    // time; a manual clock wakes its loops itself when it moves.
    virtual bool followsRealTime() const { return true; }
    // Registers a function called whenever the time jumps; returns a token for unwatch().
    virtual int watch(std::function<void()> wake)
    {
        (void)wake;
        return 0;
    }
    virtual void unwatch(int token) { (void)token; }
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    static std::shared_ptr<Clock> shared();
};

// A clock that stands still until advance(); every loop that uses it is woken by each move.
class ManualClock final : public Clock {
public:
    ManualClock();
    TimePoint now() const override;
    bool followsRealTime() const override { return false; }
    int watch(std::function<void()> wake) override;
    void unwatch(int token) override;
    void advance(Duration by);

private:
    mutable std::mutex m_lock;
    TimePoint m_now;
    int m_nextToken = 1;
    std::map<int, std::function<void()>> m_watchers;
};

} // namespace nsh::window
