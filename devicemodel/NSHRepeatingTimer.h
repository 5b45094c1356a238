// A repeating timer of the GUI thread, behind an interface so that the device model runs on the
// toolkit's timers in the programs and on a timer the test fires by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class NSHRepeatingTimer {
public:
    virtual ~NSHRepeatingTimer() = default;
    // Runs `tick` every `period` on the thread that started the timer until stop().
    virtual void start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

using NSHTimerFactory = std::function<std::unique_ptr<NSHRepeatingTimer>()>;
