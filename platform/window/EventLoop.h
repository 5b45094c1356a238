// The event loop of a thread without a toolkit: a queue of posted thread messages and window
// tasks, the alertable wait in which timer completion routines run, and the timers themselves.
// One loop per thread, made on first use; its clock can be replaced before that for tests.
#pragma once

#include "platform/window/Clock.h"
#include "platform/window/TaskQueue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nsh::window {

// A message posted to a thread: a number and two parameters, as the thread's owner defines them.
struct ThreadMessage {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

class EventLoop final : public TaskQueue, public std::enable_shared_from_this<EventLoop> {
public:
    // The calling thread's loop, made with the steady clock on first use.
    static std::shared_ptr<EventLoop> current();
    // Makes the calling thread's loop with the given clock; nothing when it already has one.
    static std::shared_ptr<EventLoop> createForThisThread(std::shared_ptr<Clock> clock);

    ~EventLoop() override;

    // Any thread. Messages and tasks keep their posting order between them.
    bool postThreadMessage(const ThreadMessage& message);
    bool post(std::function<void()> task) override;

    // The loop's thread only.
    // Waits for the next thread message; meanwhile runs window tasks and, being alertable, due
    // timer routines. False when `timeout` passed first (no limit without one).
    bool getMessage(ThreadMessage& message, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The alertable sleep: waits until at least one due timer routine ran (true) or the timeout
    // passed (false). Neither messages nor tasks are handled.
    bool waitAlertable(std::chrono::milliseconds timeout);
    // Runs window tasks and due timer routines until `done` holds (true) or the time limit passes
    // (false). Thread messages stay queued.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    std::thread::id threadId() const { return m_thread; }
    const std::shared_ptr<Clock>& clock() const { return m_clock; }

    // Timers of this loop (used by WaitableTimer).
    int addTimer();
    void armTimer(int id, Clock::TimePoint due, Clock::Duration period, std::function<void()> routine);
    void disarmTimer(int id);
    void removeTimer(int id);

private:
    explicit EventLoop(std::shared_ptr<Clock> clock);
    void wake();
    // Waits for a wake-up, a due timer or the deadline.
    void sleep(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Runs every routine due now, one at a time; true when one ran.
    bool runDueRoutines();
    // Runs the tasks at the head of the queue; stops at the first thread message and takes it.
    bool takeMessageRunningTasks(ThreadMessage& message);
    void runQueuedTasks();

    struct Entry {
        ThreadMessage message;
        std::function<void()> task;
    };
    struct Timer {
        int id = 0;
        bool armed = false;
        Clock::TimePoint due{};
        Clock::Duration period{};
        std::shared_ptr<std::function<void()>> routine;
    };

    std::shared_ptr<Clock> m_clock;
    std::thread::id m_thread;
    int m_poll = -1;
    int m_wakeEvent = -1;
    int m_clockToken = 0;
    std::mutex m_lock;
    std::deque<Entry> m_queue;
    std::vector<Timer> m_timers;
    int m_nextTimer = 1;
};

} // namespace nsh::window
