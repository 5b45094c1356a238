// The button family: the poll timer on the service's main loop, the press timing on the operator
// thread, the click events and "Command_GetButtonStatus". Each version only reads the button.
#pragma once

#include "platform/window/Clock.h"
#include "platform/window/WaitableTimer.h"
#include "service/FeatureInterfaces.h"
#include "service/Features.h"

#include <atomic>
#include <chrono>
#include <memory>

class ButtonFeatures : public Features, public ButtonPolling {
public:
    static constexpr std::chrono::milliseconds kFirstPoll{1000};
    static constexpr std::chrono::milliseconds kPollPeriod{400};
    // A press held longer than this is a long press (exactly this long is not).
    static constexpr std::chrono::milliseconds kLongPress{1300};

    // CLOCK times the presses (the steady clock when none is given).
    ButtonFeatures(DispatcherRoot& root, DeviceOperator& owner, std::shared_ptr<nsh::window::Clock> clock = nullptr);
    // Stops polling. A version's destructor that frees what readButton uses stops it first.
    ~ButtonFeatures() override;

    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;
    std::vector<std::string> supportedEvents() const override;

    // Main thread, under the operator's feature lock. Both forget a press in progress, so a
    // press seen before polling stopped never turns into a long press after it starts again.
    void startPolling() override;
    void stopPolling() override;
    bool isPolling() const { return m_pollTimer != nullptr; }

    // True while the button is held; a read that fails or is cut short is "not held".
    virtual bool readButton() = 0;
    // Main thread, at each tick: false while a read could only fail, so the tick hands the
    // operator nothing (a zephyr drive without a drive letter). No press is in progress then.
    virtual bool mayRead() const { return true; }

    // The timer's completion routine (main thread): hands one check to the operator, unless one
    // is still waiting in its queue, so a slow read never piles up a backlog.
    void timerTick();

private:
    void poll();
    void resetPress();

    std::shared_ptr<nsh::window::Clock> m_clock;
    // When the poll that first saw the press ran; timed in the clock's own units, so that a press
    // of exactly 1.3 s is never taken for a longer one by rounding.
    nsh::window::Clock::TimePoint m_pressStart{};
    bool m_pressing = false;
    bool m_longPressFired = false;
    std::unique_ptr<nsh::window::WaitableTimer> m_pollTimer;
    std::atomic<bool> m_checkPending{false};
};
