// The thread event loop: posted messages and window work keep their order and run on the loop's
// thread; timer routines run only inside the arming thread's wait; cancelling drops a due one.
#include "platform/window/EventLoop.h"
#include "platform/window/MessageWindow.h"
#include "platform/window/RunsTimer.h"
#include "platform/window/WaitableTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace nsh::window;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 20s;

// Runs `body` on a fresh thread, whose event loop uses `clock`.
void onFreshThread(const std::shared_ptr<Clock>& clock, const std::function<void(EventLoop&)>& body)
{
    std::thread thread([&] {
        auto loop = EventLoop::createForThisThread(clock);
        ASSERT_NE(loop, nullptr);
        body(*loop);
    });
    thread.join();
}

TEST(EventLoopTest, MessagesAndWindowWorkKeepTheirOrderAndRunOnTheLoopThread)
{
    onFreshThread(SteadyClock::shared(), [](EventLoop& loop) {
        MessageWindow window("test.class", "root:1");
        std::vector<std::string> seen;
        std::vector<std::thread::id> threads;
        std::thread poster([&] {
            window.post([&] {
                seen.push_back("work 1");
                threads.push_back(std::this_thread::get_id());
            });
            loop.postThreadMessage(ThreadMessage{0x464, 1, 2});
            window.post([&] {
                seen.push_back("work 2");
                threads.push_back(std::this_thread::get_id());
            });
        });
        poster.join();
        ThreadMessage message;
        ASSERT_TRUE(loop.getMessage(message, kPatience));
        EXPECT_EQ(message.message, 0x464u);
        EXPECT_EQ(message.wParam, 1u);
        EXPECT_EQ(message.lParam, 2);
        EXPECT_EQ(seen, std::vector<std::string>{"work 1"});
        ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, kPatience));
        for (auto id : threads)
            EXPECT_EQ(id, std::this_thread::get_id());
        EXPECT_FALSE(loop.getMessage(message, 0ms));
    });
}

TEST(EventLoopTest, WorkForADestroyedWindowIsDropped)
{
    onFreshThread(SteadyClock::shared(), [](EventLoop& loop) {
        bool ran = false;
        auto window = std::make_unique<MessageWindow>("test.class", "root:2");
        window->post([&] { ran = true; });
        window.reset();
        loop.postThreadMessage(ThreadMessage{1, 0, 0});
        ThreadMessage message;
        ASSERT_TRUE(loop.getMessage(message, kPatience));
        EXPECT_FALSE(ran);
    });
}

TEST(WaitableTimerTest, ARoutineRunsOnlyInsideTheArmingThreadsWait)
{
    auto clock = std::make_shared<ManualClock>();
    onFreshThread(clock, [&](EventLoop& loop) {
        std::vector<std::thread::id> runs;
        WaitableTimer timer;
        ASSERT_TRUE(timer.set(100ms, 0ms, [&] { runs.push_back(std::this_thread::get_id()); }));

        clock->advance(99ms);
        EXPECT_FALSE(loop.waitAlertable(0ms));
        clock->advance(1ms);
        // Due, but this thread is not waiting: nothing runs, and work handling alone is no wait.
        EXPECT_TRUE(runs.empty());
        EXPECT_TRUE(loop.waitAlertable(0ms));
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], std::this_thread::get_id());
        // Once only.
        clock->advance(1000ms);
        EXPECT_FALSE(loop.waitAlertable(0ms));
        EXPECT_EQ(runs.size(), 1u);
    });
}

TEST(WaitableTimerTest, AnotherThreadsWaitNeverRunsTheRoutine)
{
    auto clock = std::make_shared<ManualClock>();
    onFreshThread(clock, [&](EventLoop& loop) {
        int runs = 0;
        WaitableTimer timer;
        timer.set(10ms, 0ms, [&] { ++runs; });
        clock->advance(10ms);
        std::thread other([&] {
            auto otherLoop = EventLoop::createForThisThread(clock);
            EXPECT_FALSE(otherLoop->waitAlertable(0ms));
        });
        other.join();
        EXPECT_EQ(runs, 0);
        EXPECT_TRUE(loop.waitAlertable(0ms));
        EXPECT_EQ(runs, 1);
    });
}

TEST(WaitableTimerTest, PeriodicRoutinesRunOncePerWaitForMissedPeriods)
{
    auto clock = std::make_shared<ManualClock>();
    onFreshThread(clock, [&](EventLoop& loop) {
        int runs = 0;
        WaitableTimer timer;
        timer.set(400ms, 400ms, [&] { ++runs; });
        clock->advance(400ms);
        EXPECT_TRUE(loop.waitAlertable(0ms));
        EXPECT_EQ(runs, 1);
        clock->advance(1200ms);
        EXPECT_TRUE(loop.waitAlertable(0ms));
        EXPECT_EQ(runs, 2);
        clock->advance(399ms);
        EXPECT_FALSE(loop.waitAlertable(0ms));
        clock->advance(1ms);
        ThreadMessage message;
        // getMessage is an alertable wait too.
        EXPECT_FALSE(loop.getMessage(message, 0ms));
        EXPECT_EQ(runs, 3);
    });
}

TEST(WaitableTimerTest, CancelDropsARoutineThatFellDueButHasNotRun)
{
    auto clock = std::make_shared<ManualClock>();
    onFreshThread(clock, [&](EventLoop& loop) {
        int runs = 0;
        WaitableTimer timer;
        timer.set(50ms, 50ms, [&] { ++runs; });
        clock->advance(60ms);
        timer.cancel();
        EXPECT_FALSE(loop.waitAlertable(0ms));
        EXPECT_EQ(runs, 0);

        // Cancelled from another thread, and by another routine of the same wait.
        timer.set(10ms, 0ms, [&] { ++runs; });
        clock->advance(10ms);
        std::thread([&] { timer.cancel(); }).join();
        EXPECT_FALSE(loop.waitAlertable(0ms));
        WaitableTimer second;
        timer.set(10ms, 0ms, [&] { second.cancel(); });
        second.set(10ms, 0ms, [&] { ++runs; });
        clock->advance(10ms);
        EXPECT_TRUE(loop.waitAlertable(0ms));
        EXPECT_EQ(runs, 0);
    });
}

TEST(WaitableTimerTest, ManualClockMovesWakeAWaitingLoop)
{
    auto clock = std::make_shared<ManualClock>();
    std::atomic<bool> armed{false};
    std::atomic<int> runs{0};
    std::thread waiter([&] {
        auto loop = EventLoop::createForThisThread(clock);
        WaitableTimer timer;
        timer.set(500ms, 0ms, [&] { ++runs; });
        armed = true;
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(loop->waitAlertable(kPatience));
        // Ended by the clock's move, not by the wait's own end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience / 4);
    });
    while (!armed)
        std::this_thread::yield();
    clock->advance(500ms);
    waiter.join();
    EXPECT_EQ(runs, 1);
}

TEST(WaitableTimerTest, TheSteadyClockEndsTheWaitWhenATimerIsDue)
{
    onFreshThread(SteadyClock::shared(), [](EventLoop& loop) {
        int runs = 0;
        WaitableTimer timer;
        timer.set(1ms, 0ms, [&] { ++runs; });
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(loop.waitAlertable(kPatience));
        EXPECT_EQ(runs, 1);
        // Ended by the timer's due time, not by the wait's own end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience / 4);
    });
}

// Posts keep waking the loop while a periodic timer runs: every post is seen, and the timer
// neither fires early nor stops firing between them.
TEST(WaitableTimerTest, APeriodicTimerKeepsItsTimesWhilePostsWakeTheLoop)
{
    onFreshThread(SteadyClock::shared(), [](EventLoop& loop) {
        MessageWindow window("test.class", "root:3");
        constexpr auto kPeriod = 20ms;
        std::vector<std::chrono::steady_clock::time_point> fired;
        auto start = std::chrono::steady_clock::now();
        WaitableTimer timer;
        timer.set(kPeriod, kPeriod, [&] { fired.push_back(std::chrono::steady_clock::now()); });
        std::atomic<int> posted{0};
        int ran = 0;
        std::thread poster([&] {
            for (int i = 0; i < 200; ++i) {
                window.post([&] { ++ran; });
                ++posted;
                std::this_thread::sleep_for(500us);
            }
        });
        EXPECT_TRUE(loop.runUntil([&] { return fired.size() >= 5 && ran == 200; }, kPatience));
        poster.join();
        ASSERT_GE(fired.size(), 5u);
        for (size_t i = 0; i < fired.size(); ++i)
            EXPECT_GE(fired[i] - start, kPeriod * static_cast<int>(i + 1)) << "run " << i << " came early";
        EXPECT_EQ(ran, posted.load());
    });
}

// The runs' timer is armed only while a run has a count to write: a run of one event wakes the loop
// for nothing; a run with a count is closed by the timer once its quiet time has passed on the
// loop's clock, with nothing else happening, and the timer is not armed again after it.
TEST(RunsTimerTest, ARunsCountIsWrittenByTheTimerOnceItsQuietTimePassed)
{
    auto clock = std::make_shared<ManualClock>();
    onFreshThread(clock, [&](EventLoop& loop) {
        constexpr auto kQuiet = 10s;
        std::vector<std::string> lines;
        nsh::ipc::RefusalRuns runs(
            [&](uid_t uid, uint64_t count, bool first) {
                std::string line = std::to_string(uid);
                line += first ? std::string(" first") : std::string(" ").append(std::to_string(count)).append(" more");
                lines.push_back(line);
            },
            [&] { return clock->now(); }, kQuiet);
        RunsTimer timer({&runs});

        runs.refused(7);
        ASSERT_EQ(lines, std::vector<std::string>{"7 first"});
        clock->advance(kQuiet);
        EXPECT_FALSE(loop.waitAlertable(0ms));

        // A new run of uid 7 (the old one was quiet long enough), then two events counted.
        runs.refused(7);
        runs.refused(7);
        runs.refused(7);
        ASSERT_EQ(lines, (std::vector<std::string>{"7 first", "7 first"}));
        clock->advance(kQuiet - 1ms);
        EXPECT_FALSE(loop.waitAlertable(0ms));
        EXPECT_EQ(lines.size(), 2u);
        clock->advance(1ms);
        EXPECT_TRUE(loop.waitAlertable(0ms));
        EXPECT_EQ(lines, (std::vector<std::string>{"7 first", "7 first", "7 2 more"}));
        clock->advance(10 * kQuiet);
        EXPECT_FALSE(loop.waitAlertable(0ms));
        EXPECT_EQ(lines.size(), 3u);
    });
}

} // namespace
