// Waits that end early when the service stops, on a clock tests can replace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Raised once, when its owner stops; every wait on it then ends.
class StopSignal {
public:
    void raise();
    bool raised() const;
    // Waits up to DELAY; true when the signal was raised.
    bool waitFor(std::chrono::milliseconds delay);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

class WaitClock {
public:
    virtual ~WaitClock() = default;
    // Waits DELAY unless STOP is raised first; true when the whole delay passed.
    virtual bool wait(std::chrono::milliseconds delay, StopSignal& stop) = 0;
};

class SteadyWaitClock : public WaitClock {
public:
    bool wait(std::chrono::milliseconds delay, StopSignal& stop) override { return !stop.waitFor(delay); }
};
