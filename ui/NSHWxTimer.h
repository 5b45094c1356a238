// The device model's repeating timer on the toolkit's timers (GUI thread).
#pragma once

#include "devicemodel/NSHRepeatingTimer.h"

#include <wx/timer.h>

class NSHWxTimer final : public NSHRepeatingTimer, private wxTimer {
public:
    void start(std::chrono::milliseconds period, std::function<void()> tick) override
    {
        m_tick = std::move(tick);
        wxTimer::Start(static_cast<int>(period.count()));
    }
    void stop() override { wxTimer::Stop(); }
    bool isRunning() const override { return wxTimer::IsRunning(); }

private:
    void Notify() override
    {
        if (m_tick)
            m_tick();
    }
    std::function<void()> m_tick;
};
