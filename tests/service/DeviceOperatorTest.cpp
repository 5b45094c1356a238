// DeviceOperator: exact-count routing, the operator thread, the button switch, the start-up thread
// and the lenient reading of the launcher's settings.
#include "ServiceFixture.h"

#include "service/DeviceOperator.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

namespace {

using fakes::FakeDrive;
namespace v = vocabulary;
using namespace std::chrono_literals;

struct OperatorFixture : ServiceFixture {
    fakes::FakeOperator* op = nullptr;

    explicit OperatorFixture(bool withInitThread = false)
    {
        FakeDrive d{"PROD_A", "A", {}, {v::kEventButtonClicked, v::kEventButtonClickedLong}, withInitThread};
        d.features = {{v::kButtonFeatures, {v::kCheckButtonClicked}},
                      {v::kLockFeatures, {v::kLock, v::kUnlock}},
                      {v::kEcoManagementFeatures, {v::kEcoManagementStatus}},
                      {v::kBuzzerFeatures, {v::kBuzzerStatus}}};
        start({{"Usb3Device", {d}}});
        controller->onDeviceAppeared("X#PROD_A#1");
        op = dynamic_cast<fakes::FakeOperator*>(controller->presentOperators().at(0).get());
        bus.clear();
    }

    fakes::Sent last() { return bus.sent().back(); }
};

TEST(DeviceOperatorTest, DeviceLevelAnswers)
{
    OperatorFixture f;
    f.bus.deliver("A", v::kGetDeviceFeatures, {});
    EXPECT_EQ(f.last().command, "Command_GetDeviceFeatures_Result");
    EXPECT_EQ(f.last().arguments, (std::vector<std::string>{"Usb3Device", "ButtonFeatures", "LockFeatures",
                                                            "EcoManagementFeatures", "BuzzerFeatures"}));
    f.bus.deliver("A", v::kGetDeviceEvents, {});
    EXPECT_EQ(f.last().arguments, (std::vector<std::string>{v::kEventButtonClicked, v::kEventButtonClickedLong}));

    struct Case {
        std::vector<std::string> arguments;
        const char* command;
        std::vector<std::string> answer;
    } cases[] = {
        {{"maybe"}, "Command_SetDeviceButtonState_Result", {"yes"}},
        {{"no"}, "Command_SetDeviceButtonState_Result", {"no"}},
        {{"no"}, "Command_SetDeviceButtonState_Result", {"no"}},
        {{"yes"}, "Command_SetDeviceButtonState_Result", {"yes"}},
        {{"yes", "no"}, "Error_WrongParams", {"A", v::kSetDeviceButtonState}},
        {{}, "Error_WrongParams", {"A", v::kSetDeviceButtonState}},
    };
    for (const Case& c : cases) {
        f.bus.deliver("A", v::kSetDeviceButtonState, c.arguments);
        EXPECT_EQ(f.last().command, c.command);
        EXPECT_EQ(f.last().arguments, c.answer);
    }
    EXPECT_EQ(f.op->feature(0)->polls, 1);
}

TEST(DeviceOperatorTest, FeatureCommandsNeedTheirExactCountAndName)
{
    OperatorFixture f;
    f.bus.deliver("A", v::kUnlock, {"1"});
    EXPECT_EQ(f.last().command, v::kErrorWrongParams);
    EXPECT_EQ(f.last().arguments, (std::vector<std::string>{"A", v::kUnlock}));
    f.bus.deliver("A", "Command_lock", {});
    EXPECT_EQ(f.last().arguments, (std::vector<std::string>{"A", "Command_lock"}));

    f.bus.deliver("A", v::kUnlock, {"1", "secret"});
    EXPECT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_Unlock_Result"; }));
    EXPECT_EQ(f.op->feature(1)->ran, std::vector<std::string>{v::kUnlock});
}

TEST(DeviceOperatorTest, QueuedCommandsWaitWhileDeviceLevelOnesAnswerAtOnce)
{
    OperatorFixture f;
    std::mutex gate;
    gate.lock();
    f.op->feature(1)->gate = &gate;
    f.bus.deliver("A", v::kLock, {});
    f.bus.deliver("A", v::kUnlock, {"1", "pw"});
    f.bus.deliver("A", v::kGetDeviceButtonState, {});
    ASSERT_EQ(f.last().command, "Command_GetDeviceButtonState_Result");
    EXPECT_TRUE(f.sentNamed("Command_Lock_Result").empty());
    gate.unlock();
    EXPECT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_Unlock_Result"; }));
    auto sent = f.bus.sent();
    std::vector<std::string> order;
    for (const auto& s : sent)
        if (s.kind == fakes::Sent::Kind::Reply && s.command != "Command_GetDeviceButtonState_Result")
            order.push_back(s.command);
    EXPECT_EQ(order, (std::vector<std::string>{"Command_Lock_Result", "Command_Unlock_Result"}));
    f.op->feature(1)->gate = nullptr;
}

// The console user floods the drive while its thread is busy: past its bound its requests are
// dropped, and the system account's request, sent after all of them, is served at the next turns.
TEST(DeviceOperatorTest, ACallersRequestsPastItsBoundAreDroppedAndCallersTakeTurns)
{
    constexpr uid_t kFlooder = 4401;
    constexpr size_t kSent = NMThread::kMaxQueuedPerCaller + 6;
    OperatorFixture f;
    std::mutex gate;
    gate.lock();
    f.op->feature(1)->gate = &gate;
    auto request = [&](const std::string& command, const std::vector<std::string>& arguments) {
        return DispatcherMessage(command, arguments, "A", f.serviceRoot->name(), "tester",
                                 fakes::BusClient::kRootName);
    };
    // The first is taken by the thread (or still queued) and waits at the gate; the next ones queue.
    for (size_t i = 0; i < kSent; ++i)
        f.serviceRoot->dispatch(request(v::kLock, {}), kFlooder);
    f.serviceRoot->dispatch(request(v::kUnlock, {"1", "pw"}), ::geteuid());
    gate.unlock();
    EXPECT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_Unlock_Result"; }));
    // One more of the flooder, once its queue has room again: it comes after all its others. The
    // drive's thread is watched, not the test's loop: the flooder's answers go to its own uid's
    // listener (there is none), so nothing wakes the loop when they are done.
    auto unlocks = [&] {
        const std::vector<std::string>& ran = f.op->feature(1)->ran;
        return std::count(ran.begin(), ran.end(), v::kUnlock);
    };
    ASSERT_TRUE(nsh::test::waitFor([&] { return unlocks() == 1; }));
    ASSERT_TRUE(nsh::test::waitFor([&] { return f.op->feature(1)->ran.size() >= NMThread::kMaxQueuedPerCaller + 1; }));
    f.serviceRoot->dispatch(request(v::kUnlock, {"1", "pw"}), kFlooder);
    ASSERT_TRUE(nsh::test::waitFor([&] { return unlocks() == 2; }));
    std::vector<std::string> ran = f.op->feature(1)->ran;
    size_t locks = static_cast<size_t>(std::count(ran.begin(), ran.end(), v::kLock));
    // Its bound, and the one the thread had taken when the others came.
    EXPECT_GE(locks, NMThread::kMaxQueuedPerCaller);
    EXPECT_LE(locks, NMThread::kMaxQueuedPerCaller + 1);
    auto unlock = std::find(ran.begin(), ran.end(), v::kUnlock);
    ASSERT_NE(unlock, ran.end());
    // Behind the flooder's one at the gate and, at most, one more of its turn.
    EXPECT_LE(unlock - ran.begin(), 2);
    f.op->feature(1)->gate = nullptr;
}

// Past a caller's bound a request is answered at once as not done where its answer can say so,
// with the reason beside it; a command whose answer has no "not done" value gets no made-up answer.
TEST(DeviceOperatorTest, ARequestPastItsCallersBoundIsAnsweredAsNotDoneAtOnce)
{
    OperatorFixture f;
    std::mutex gate;
    gate.lock();
    f.op->feature(1)->gate = &gate;
    struct Case {
        const char* command;
        std::vector<std::string> arguments;
        const char* failed;
    } cases[] = {
        {v::kLock, {}, "0"},
        {v::kUnlock, {"1", "pw"}, "0"},
        {v::kEcoManagementStatus, {"1", "5"}, "1"},
        {v::kBuzzerStatus, {"0"}, "1"},
    };
    // The first Lock holds the drive's thread at the gate; once the thread has taken it, the
    // caller's queue fills.
    f.bus.deliver("A", v::kLock, {});
    if (!nsh::test::waitFor([&] { return f.op->feature(1)->atGate == 1; })) {
        ADD_FAILURE() << "the drive's thread never took the first Lock";
        gate.unlock();
        f.bus.runUntil([&] { return !f.op->feature(1)->ran.empty(); });
        f.op->feature(1)->gate = nullptr;
        return;
    }
    for (size_t i = 0; i < NMThread::kMaxQueuedPerCaller; ++i)
        f.bus.deliver("A", v::kLock, {});
    for (const Case& c : cases) {
        f.bus.clear();
        f.bus.deliver("A", c.command, c.arguments);
        std::vector<fakes::Sent> sent = f.bus.sent();
        // No ASSERT while the gate holds the drive's thread: the fixture's end waits for it.
        EXPECT_EQ(sent.size(), 1u) << c.command;
        if (sent.empty())
            continue;
        EXPECT_EQ(sent[0].command, v::resultName(c.command));
        EXPECT_EQ(sent[0].arguments, (std::vector<std::string>{c.failed, v::kCallerQueueFull})) << c.command;
    }
    f.bus.clear();
    f.bus.deliver("A", v::kCheckButtonClicked, {});
    EXPECT_TRUE(f.bus.sent().empty());
    // Another program of the same user has a share of its own: its request waits its turn.
    DispatcherMessage other(v::kLock, {}, "A", f.serviceRoot->name(), "tester", fakes::BusClient::kRootName);
    other.setSenderProcess(::getpid() + 1);
    f.serviceRoot->dispatch(other, ::geteuid());
    EXPECT_TRUE(f.bus.sent().empty());
    gate.unlock();
    EXPECT_TRUE(f.bus.runUntil([&] {
        const std::vector<std::string>& ran = f.op->feature(1)->ran;
        return static_cast<size_t>(std::count(ran.begin(), ran.end(), v::kLock)) == NMThread::kMaxQueuedPerCaller + 2;
    }));
    f.op->feature(1)->gate = nullptr;
}

TEST(DeviceOperatorTest, AnExceptionEndsOnlyItsCommand)
{
    OperatorFixture f;
    f.op->feature(1)->throwOnRun = true;
    f.bus.deliver("A", v::kLock, {});
    f.bus.deliver("A", v::kEcoManagementStatus, {"1", "5"});
    EXPECT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_EcoManagementStatus_Result"; }));
    EXPECT_TRUE(f.sentNamed("Command_Lock_Result").empty());
}

TEST(DeviceOperatorTest, StartUpThreadSendsAfterTheDelayOnce)
{
    OperatorFixture f(true);
    ASSERT_TRUE(f.clock.waitForWaiters(1));
    f.clock.advance(59s);
    // Whatever the pipe holds is delivered first: before the delay nothing was sent.
    EXPECT_TRUE(f.bus.sent().empty());
    EXPECT_TRUE(f.op->feature(2)->applied.empty());
    f.clock.advance(1s);
    // Both commands come back through the service's pipe and run on this (the main) thread.
    ASSERT_TRUE(f.bus.runUntil([&] { return !f.op->feature(3)->applied.empty(); }));
    EXPECT_EQ(f.op->feature(2)->applied, std::vector<std::string>{"eco 1 5"});
    EXPECT_EQ(f.op->feature(3)->applied, std::vector<std::string>{"buzzer 1"});
    f.clock.advance(120s);
    EXPECT_TRUE(f.bus.sent().empty()); // no answers, and nothing sent a second time
    EXPECT_EQ(f.op->feature(2)->applied.size(), 1u);
}

TEST(DeviceOperatorTest, StartUpSettingsAreReadOffTheMainThread)
{
    // The main thread also runs every drive's button polls: the launcher runs that read the
    // stored settings happen on the start-up thread, one for eco and one for the buzzer.
    OperatorFixture f(true);
    f.launcher.ecoStatus = "0";
    f.launcher.ecoTime = "30";
    f.launcher.buzzer = "0";
    ASSERT_TRUE(f.clock.waitForWaiters(1));
    f.clock.advance(60s);
    ASSERT_TRUE(f.bus.runUntil([&] { return !f.op->feature(3)->applied.empty(); }));
    EXPECT_EQ(f.op->feature(2)->applied, std::vector<std::string>{"eco 0 30"});
    EXPECT_EQ(f.op->feature(3)->applied, std::vector<std::string>{"buzzer 0"});
    EXPECT_EQ(f.launcher.ecoKeys(), std::vector<std::string>{"SERIAL"});
    EXPECT_EQ(f.launcher.buzzerKeys(), std::vector<std::string>{"SERIAL"});
    std::vector<std::string> calls = f.launcher.calls();
    std::vector<std::thread::id> callers = f.launcher.callThreads();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].rfind("GetEcoStatus", 0) == 0 || calls[i].rfind("GetBuzzerStatus", 0) == 0) {
            EXPECT_NE(callers[i], std::this_thread::get_id()) << calls[i];
        }
    }
}

TEST(DeviceOperatorTest, StartUpThreadEndsEarlyWhenTheDriveGoes)
{
    OperatorFixture f(true);
    ASSERT_TRUE(f.clock.waitForWaiters(1));
    f.controller->onDeviceDisappeared("X#PROD_A#1"); // joins the start-up thread
    f.clock.advance(120s);
    f.bus.deliver("A", v::kInitBuzzer, {});
    EXPECT_EQ(f.sentNamed(v::kErrorNoSuchObject).size(), 1u);
    EXPECT_TRUE(f.launcher.buzzerKeys().empty());
}

TEST(DeviceOperatorTest, InitCommandsReadSettingsLeniently)
{
    struct Case {
        std::string status, time, buzzer;
        std::string eco, buzzerApplied;
    } cases[] = {
        {"", "", "", "eco 1 5", "buzzer 1"},
        {"0", "30", "0", "eco 0 30", "buzzer 0"},
        {"junk", "12x", "yes", "eco 1 5", "buzzer 1"},
        {"2", "-4", "7", "eco 1 5", "buzzer 1"},
    };
    for (const Case& c : cases) {
        OperatorFixture f;
        f.launcher.ecoStatus = c.status;
        f.launcher.ecoTime = c.time;
        f.launcher.buzzer = c.buzzer;
        f.bus.deliver("A", v::kInitEcoManagement, {});
        f.bus.deliver("A", v::kInitBuzzer, {});
        EXPECT_EQ(f.op->feature(2)->applied, std::vector<std::string>{c.eco}) << c.status;
        EXPECT_EQ(f.op->feature(3)->applied, std::vector<std::string>{c.buzzerApplied}) << c.buzzer;
        EXPECT_EQ(f.launcher.ecoKeys().front(), "SERIAL");
        EXPECT_EQ(f.launcher.buzzerKeys().front(), "SERIAL"); // the key the eco panel stores it by
        EXPECT_TRUE(f.bus.sent().empty()); // no answer
    }
    OperatorFixture unopenable;
    unopenable.opener.openable = false;
    unopenable.bus.deliver("A", v::kInitEcoManagement, {});
    EXPECT_TRUE(unopenable.op->feature(2)->applied.empty());
}

} // namespace
