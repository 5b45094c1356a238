// A waitable timer with a completion routine: armed with a first due time and a period, its
// routine runs on the thread that armed it, and only while that thread is in its alertable wait
// (EventLoop::getMessage, waitAlertable, runUntil). Cancelling also drops a routine that fell due
// but has not run yet.
#pragma once

#include "platform/window/EventLoop.h"

#include <chrono>
#include <functional>
#include <memory>

namespace nsh::window {

class WaitableTimer {
public:
    WaitableTimer() = default;
    // Cancels. Destroy the timer on its arming thread, so no routine of it can be running.
    ~WaitableTimer();

    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Arms the timer on the calling thread's loop: first due `due` from now by the loop's clock,
    // then every `period` (zero: once). Re-arming replaces the earlier setting, also a routine due
    // and not yet run. Missed periods run the routine once.
    bool set(std::chrono::milliseconds due, std::chrono::milliseconds period, std::function<void()> routine);
    // Disarms; callable from any thread.
    void cancel();

private:
    std::shared_ptr<EventLoop> m_loop;
    int m_id = 0;
};

} // namespace nsh::window
