// A panel's requests to the drives without a display, against the scripted service, on timers the
// test fires: the bounded wait for an answer, the late answer still taken by its own request, each
// answer kept to its own request, and a drive that leaves taking its requests with it.
#include "panels/NSHDriveRequests.h"

#include "app/support/ModelFixture.h"
#include "common/bus/MessageVocabulary.h"
#include "devicemodel/NSHAnswerTimeout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace v = vocabulary;
using Requests = NSHDriveRequests<std::string>;

// A timer the test fires, that keeps the period it was started with and whether it still lives.
struct TimerState {
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
    bool running = false;
    bool alive = true;
};

class TestTimer final : public NSHRepeatingTimer {
public:
    explicit TestTimer(std::shared_ptr<TimerState> state) : m_state(std::move(state)) {}
    ~TestTimer() override { m_state->alive = false; }
    void start(std::chrono::milliseconds period, std::function<void()> tick) override
    {
        m_state->period = period;
        m_state->tick = std::move(tick);
        m_state->running = true;
    }
    void stop() override { m_state->running = false; }
    bool isRunning() const override { return m_state->running; }

private:
    std::shared_ptr<TimerState> m_state;
};

struct DriveRequestsTest : ::testing::Test, nsh::test::ModelFixture {
    std::vector<std::shared_ptr<TimerState>> timers;
    // What the requests reported, in order: "answer:DATA:VALUE", "late:DATA:VALUE", "ranOut:DATA".
    std::vector<std::string> events;
    Requests requests{*programRoot, "Panel_DispatcherObject.test", kAnswerTimeout,
                      [this] {
                          timers.push_back(std::make_shared<TimerState>());
                          return std::make_unique<TestTimer>(timers.back());
                      },
                      [this](Requests::Request& r, const DispatcherMessage& m) {
                          events.push_back(std::string(r.overdue ? "late:" : "answer:") + r.data + ":" +
                                           (m.arguments().empty() ? "" : m.arguments()[0]));
                      },
                      [this](Requests::Request& r) { events.push_back("ranOut:" + r.data); }};

    DriveRequestsTest()
    {
        for (const char* id : {"usb3", "A", "B", "hung"})
            service.addDrive(nsh::test::standardDrive(v::kTypeUsb3Device, id), false);
        service.withhold(v::kEcoManagementStatus);
        service.start();
    }
    void send(const std::string& deviceId, const std::string& data)
    {
        requests.send(deviceId, v::kEcoManagementStatus, {"1", "120"}, data);
    }
    // Fires the timer of the request sent as the n-th (from 0), as the toolkit would after its period.
    void fire(size_t n)
    {
        ASSERT_LT(n, timers.size());
        std::shared_ptr<TimerState> timer = timers[n];
        ASSERT_TRUE(timer->alive);
        if (timer->running && timer->tick)
            timer->tick();
    }
    std::vector<nsh::test::ScriptedRequest> sent()
    {
        EXPECT_TRUE(pump([&] { return service.requestsNamed(v::kEcoManagementStatus).size() == timers.size(); }));
        return service.requestsNamed(v::kEcoManagementStatus);
    }
    void answer(size_t n, const std::string& value)
    {
        service.answerRequest(sent().at(n), v::resultName(v::kEcoManagementStatus), {value});
        settle();
    }
};

TEST_F(DriveRequestsTest, TheWaitRunsOutAfterItsBoundAndTheLateAnswerIsStillTheRequestsOwn)
{
    send("usb3", "2 Hours");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_TRUE(timers[0]->running);
    EXPECT_EQ(timers[0]->period, std::chrono::seconds(30));
    EXPECT_TRUE(requests.isWaiting("usb3"));

    fire(0);
    EXPECT_EQ(events, std::vector<std::string>{"ranOut:2 Hours"});
    EXPECT_FALSE(timers[0]->running) << "the wait ran out once and went on";
    EXPECT_FALSE(requests.isWaiting("usb3"));
    ASSERT_NE(requests.newestTo("usb3"), nullptr);
    EXPECT_TRUE(requests.newestTo("usb3")->overdue);
    fire(0);
    EXPECT_EQ(events.size(), 1u);

    // The refusal that comes after the wait reaches the request it answers.
    answer(0, "1");
    EXPECT_EQ(events, (std::vector<std::string>{"ranOut:2 Hours", "late:2 Hours:1"}));
    EXPECT_EQ(requests.newestTo("usb3"), nullptr);
    answer(0, "1");
    EXPECT_EQ(events.size(), 2u) << "a second answer to an ended request was taken";
}

TEST_F(DriveRequestsTest, AnAnswerWithinTheWaitStopsItsTimer)
{
    send("usb3", "1 Hour");
    answer(0, "0");
    EXPECT_EQ(events, std::vector<std::string>{"answer:1 Hour:0"});
    EXPECT_FALSE(timers[0]->running);
    EXPECT_FALSE(requests.isWaiting("usb3"));
    send("usb3", "2 Hours");
    EXPECT_FALSE(timers[0]->alive) << "an ended request was kept past the next send";
    fire(1);
    answer(1, "0");
    EXPECT_EQ(events, (std::vector<std::string>{"answer:1 Hour:0", "ranOut:2 Hours", "late:2 Hours:0"}));
}

TEST_F(DriveRequestsTest, EachAnswerEndsOnlyItsOwnRequest)
{
    send("A", "a1");
    send("B", "b1");
    send("A", "a2");
    fire(0);
    // B's answer and A's second come; A's first, whose wait ran out, is still out.
    answer(1, "1");
    answer(2, "0");
    EXPECT_EQ(events, (std::vector<std::string>{"ranOut:a1", "answer:b1:1", "answer:a2:0"}));
    ASSERT_EQ(requests.outTo("A").size(), 1u);
    EXPECT_EQ(requests.outTo("A")[0]->data, "a1");
    EXPECT_TRUE(requests.outTo("B").empty());
    answer(0, "1");
    EXPECT_EQ(events.back(), "late:a1:1");
}

TEST_F(DriveRequestsTest, ADriveThatLeavesTakesItsRequestsWithIt)
{
    send("A", "a1");
    send("A", "a2");
    send("B", "b1");
    fire(0);
    requests.driveLeft("A");
    EXPECT_TRUE(requests.outTo("A").empty());
    EXPECT_FALSE(timers[1]->running);
    fire(1);
    answer(0, "1");
    answer(1, "1");
    EXPECT_EQ(events, std::vector<std::string>{"ranOut:a1"}) << "an answer of a drive that left was taken";
    EXPECT_TRUE(requests.isWaiting("B"));
}

TEST_F(DriveRequestsTest, ADriveThatNeverAnswersHoldsABoundedNumberOfRequests)
{
    const size_t sends = Requests::kMaxOutPerDrive + 4;
    for (size_t i = 0; i < sends; ++i) {
        send("hung", std::to_string(i));
        fire(i);
    }
    std::vector<Requests::Request*> out = requests.outTo("hung");
    ASSERT_EQ(out.size(), Requests::kMaxOutPerDrive);
    // The oldest went; the newest are still out and take their late answers.
    EXPECT_EQ(out.front()->data, std::to_string(sends - Requests::kMaxOutPerDrive));
    answer(0, "1");
    answer(sends - 1, "1");
    EXPECT_EQ(events.back(), "late:" + std::to_string(sends - 1) + ":1");
    EXPECT_EQ(std::count(events.begin(), events.end(), "late:0:1"), 0);
}

} // namespace
