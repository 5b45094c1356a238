// The button family's base with a scripted button: press timing on an injected clock, the poll
// timer on the main loop (1 s, then every 400 ms), at most one pending check, the press reset when
// polling starts or stops, and a failed read counting as a release.
#include "FeatureFixture.h"

#include "service/features/ButtonFeatures.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;
namespace v = vocabulary;

class ScriptedButton : public ButtonFeatures {
public:
    using ButtonFeatures::ButtonFeatures;
    bool readButton() override
    {
        ++reads;
        if (gate != nullptr)
            std::lock_guard wait(*gate);
        return held.load();
    }
    std::atomic<bool> held{false};
    std::atomic<int> reads{0};
    std::mutex* gate = nullptr;
};

struct ButtonFixture : featuretest::FeatureFixture {
    ScriptedButton& button = op->add(std::make_unique<ScriptedButton>(*serviceRoot, *op, loopClock));

    // One poll on the operator's behalf, on this thread (as the operator thread would run it).
    void poll(bool held)
    {
        button.held = held;
        button.performMessage(DispatcherMessage(v::kCheckButtonClicked, {}, "", "", "", ""));
    }
    void after(std::chrono::milliseconds by) { loopClock->advance(by); }
    // Runs the main loop until CONDITION, which the operator thread changes, holds.
    bool runUntil(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 500 && !condition(); ++i)
            loop->runUntil(condition, 10ms);
        return condition();
    }
};

TEST(ButtonFeaturesTest, ShortAndLongPressesOnTheInjectedClock)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> polls; // milliseconds since the previous poll, held
        std::vector<std::string> events;
    } cases[] = {
        {"held through one tick, released at the next", {{0, true}, {400, false}}, {v::kEventButtonClicked}},
        {"held for 3 s: one long press, nothing at release",
         {{0, true}, {400, true}, {400, true}, {400, true}, {400, true}, {400, true}, {400, true}, {400, true},
          {400, false}},
         {v::kEventButtonClickedLong}},
        {"exactly 1.3 s is not long: released then, a short press", {{0, true}, {1300, false}}, {v::kEventButtonClicked}},
        {"exactly 1.3 s while held, then 1 ms more", {{0, true}, {1300, true}, {1, true}, {400, false}},
         {v::kEventButtonClickedLong}},
        {"released past 1.3 s: the long press fires at the release", {{0, true}, {1301, false}},
         {v::kEventButtonClickedLong}},
        {"never held", {{0, false}, {400, false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ButtonFixture f;
        for (auto [ms, held] : c.polls) {
            f.after(std::chrono::milliseconds(ms));
            f.poll(held);
        }
        EXPECT_EQ(f.op->events(), c.events);
    }
}

TEST(ButtonFeaturesTest, AFailedReadEndsThePressAsARelease)
{
    ButtonFixture f;
    f.poll(true);
    f.after(400ms);
    f.poll(false); // what a failed or short read gives
    EXPECT_EQ(f.op->events(), std::vector<std::string>{v::kEventButtonClicked});
}

TEST(ButtonFeaturesTest, ThePressStateIsSettledBeforeTheActionRuns)
{
    ButtonFixture f;
    f.op->onEvent = [](const std::string&) { throw std::runtime_error("action failed"); };
    f.poll(true);
    f.after(1400ms);
    EXPECT_THROW(f.poll(true), std::runtime_error);
    f.op->onEvent = nullptr;
    f.after(400ms);
    f.poll(true);
    f.after(400ms);
    f.poll(false);
    // One long press; the failing action left no press behind to fire again.
    EXPECT_EQ(f.op->events(), std::vector<std::string>{v::kEventButtonClickedLong});
}

TEST(ButtonFeaturesTest, StartingOrStoppingPollingForgetsAPressInProgress)
{
    ButtonFixture f;
    std::lock_guard lock(f.op->featureLock());
    f.button.startPolling();
    f.poll(true);
    f.button.stopPolling();
    f.after(5s);
    f.button.startPolling();
    f.poll(false);
    f.poll(true);
    f.after(400ms);
    f.poll(false);
    f.button.stopPolling();
    EXPECT_EQ(f.op->events(), std::vector<std::string>{v::kEventButtonClicked});
}

TEST(ButtonFeaturesTest, TheTimerTicksAfterOneSecondThenEvery400ms)
{
    ButtonFixture f;
    {
        std::lock_guard lock(f.op->featureLock());
        f.button.startPolling(); // reads once
    }
    EXPECT_EQ(f.button.reads, 1);
    auto ticksAfter = [&](std::chrono::milliseconds by, int expectedReads) {
        f.after(by);
        f.runUntil([&] { return f.button.reads == expectedReads; });
        // Let a tick that should not be there show itself.
        f.loop->runUntil([] { return false; }, 20ms);
        return f.button.reads.load();
    };
    EXPECT_EQ(ticksAfter(999ms, 1), 1);
    EXPECT_EQ(ticksAfter(1ms, 2), 2);
    EXPECT_EQ(ticksAfter(399ms, 2), 2);
    EXPECT_EQ(ticksAfter(1ms, 3), 3);
    {
        std::lock_guard lock(f.op->featureLock());
        f.button.stopPolling();
    }
    EXPECT_EQ(ticksAfter(2s, 3), 3);
    EXPECT_TRUE(f.op->events().empty());
}

TEST(ButtonFeaturesTest, ASlowReadLeavesOneCheckWaitingNotABacklog)
{
    ButtonFixture f;
    std::mutex gate;
    {
        std::lock_guard lock(f.op->featureLock());
        f.button.startPolling();
    }
    f.button.gate = &gate;
    std::unique_lock blocked(gate);
    f.after(1s);
    ASSERT_TRUE(f.runUntil([&] { return f.button.reads == 2; })); // the first check is in its read
    for (int i = 0; i < 10; ++i) {
        f.after(400ms);
        f.loop->runUntil([] { return false; }, 5ms);
    }
    blocked.unlock();
    f.runUntil([&] { return f.button.reads >= 3; });
    f.loop->runUntil([] { return false; }, 50ms);
    // The read in progress and the one check that waited behind it: nothing more.
    EXPECT_EQ(f.button.reads, 3);
    std::lock_guard lock(f.op->featureLock());
    f.button.gate = nullptr;
    f.button.stopPolling();
}

TEST(ButtonFeaturesTest, ButtonStatusAndUnexpectedMessages)
{
    ButtonFixture f;
    f.button.held = true;
    EXPECT_EQ(f.request(v::kGetButtonStatus, {}).arguments, std::vector<std::string>{"1"});
    f.button.held = false;
    EXPECT_EQ(f.request(v::kGetButtonStatus, {}).arguments, std::vector<std::string>{"0"});
    EXPECT_FALSE(f.button.handlesMessage(DispatcherMessage(v::kGetButtonStatus, {"x"}, "", "", "", "")));
    EXPECT_FALSE(f.button.handlesMessage(DispatcherMessage(v::kCheckButtonClicked, {"x"}, "", "", "", "")));
    EXPECT_EQ(f.button.supportedEvents(), (std::vector<std::string>{v::kEventButtonClicked, v::kEventButtonClickedLong}));
    EXPECT_EQ(f.button.name(), "ButtonFeatures");
}

} // namespace
