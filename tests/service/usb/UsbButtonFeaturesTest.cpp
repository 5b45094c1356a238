// The USB drives' button features on the default machine: the zephyr drive's (V3, bridge library)
// and the combo drive's (V6, group 20h) short and long presses timed on an injected clock, the poll
// timer switched on and off and torn down with its drive, and the reads that find no button.
#include "service/features/FeatureFixture.h"

#include "service/MachineDevices.h"
#include "service/comms/JMicronLibrary.h"
#include "service/features/ButtonFeaturesV3.h"
#include "service/features/ButtonFeaturesV6.h"
#include "service/usb/MachineDrives.h"
#include "simulator/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
namespace v = vocabulary;
using Strings = std::vector<std::string>;

// A version whose reads of the button are counted: a test waits for the read a tick makes, not for
// time to pass.
template <typename Version>
struct CountedReads : Version {
    using Version::Version;
    bool readButton() override
    {
        bool held = Version::readButton();
        ++reads;
        return held;
    }
    std::atomic<int> reads{0};
};

struct ButtonFixture : featuretest::LoopClock {
    nsh::test::TempRoot root;
    std::unique_ptr<nsh::test::TestMachine> machine = std::make_unique<nsh::test::TestMachine>();
    std::unique_ptr<DispatcherRoot> serviceRoot = DispatcherRoot::createServiceRoot();
    fakes::BusClient bus{*serviceRoot};
    fakes::FakePresence presence;
    MachineDeviceOpener opener;
    fakes::ManualWaitClock waitClock;
    ServiceContext context{*serviceRoot, presence, opener, waitClock, root.path() / "var"};
    fakes::FakeFactory factory{context, "Usb3ComboDeviceWithButton", {}};
    JMicronLibrary library;
    std::unique_ptr<featuretest::RecordingOperator> op;
    ButtonFeatures* button = nullptr;
    std::atomic<int>* reads = nullptr;
    std::string drive;

    ButtonFixture() = default;
    // The machine DESCRIPTION describes, in place of the default one.
    explicit ButtonFixture(nsh::simulator::MachineDescription description)
        : machine(std::make_unique<nsh::test::TestMachine>(std::move(description)))
    {
    }
    ~ButtonFixture() { op.reset(); }

    void loadLibrary()
    {
        testing::internal::CaptureStdout();
        library.load(nsh::test::binaryFolder().parent_path() / "bin" / JMicronLibrary::kFileName);
        testing::internal::GetCapturedStdout();
    }

    // The drive's operator with its button features: V3 for "zephyr", V6 for "combo-button"; ID
    // replaces the drive's own id.
    void build(const std::string& name, std::string id = "")
    {
        drive = name;
        std::string path = usbtest::diskPathOf(machine->machine(), name, true);
        bool zephyr = name == "zephyr";
        if (id.empty())
            id = zephyr ? "0123456789AB" : "NM104C000001";
        op = std::make_unique<featuretest::RecordingOperator>(factory, context, id, path);
        if (zephyr) {
            auto& v3 = op->add(std::make_unique<CountedReads<ButtonFeaturesV3>>(*serviceRoot, path, *op, library, loopClock));
            v3.findBridgeDrive();
            button = &v3;
            reads = &v3.reads;
        } else {
            auto& v6 = op->add(std::make_unique<CountedReads<ButtonFeaturesV6>>(*serviceRoot, path, *op, opener, loopClock));
            button = &v6;
            reads = &v6.reads;
        }
    }
    // Moves the loop's clock on BY and runs the loop until the tick due then has read the button.
    bool tickAfter(std::chrono::milliseconds by)
    {
        const int before = *reads;
        after(by);
        return runUntil([&] { return *reads > before; });
    }

    void hold(bool held)
    {
        std::string error;
        ASSERT_TRUE(machine->machine().press(drive, held ? 600 : 0, error)) << error;
    }
    // One poll, on this thread, as the operator thread runs it.
    void poll(bool held)
    {
        hold(held);
        button->performMessage(DispatcherMessage(v::kCheckButtonClicked, {}, "", "", "", ""));
    }
    void after(std::chrono::milliseconds by) { loopClock->advance(by); }
    bool runUntil(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 500 && !condition(); ++i)
            loop->runUntil(condition, 10ms);
        return condition();
    }
};

TEST(UsbButtonFeaturesTest, ShortAndLongPressesOfBothVersions)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> polls; // milliseconds since the previous poll, held
        Strings events;
    } cases[] = {
        {"short", {{0, true}, {400, false}}, {v::kEventButtonClicked}},
        {"long, once, nothing at release", {{0, true}, {400, true}, {400, true}, {400, true}, {400, true}, {400, false}},
         {v::kEventButtonClickedLong}},
        {"exactly 1.3 s is short", {{0, true}, {1300, false}}, {v::kEventButtonClicked}},
    };
    for (const char* driveName : {"zephyr", "combo-button"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(driveName) + ": " + c.name);
            ButtonFixture f;
            f.loadLibrary();
            f.build(driveName);
            for (auto [ms, held] : c.polls) {
                f.after(std::chrono::milliseconds(ms));
                f.poll(held);
            }
            EXPECT_EQ(f.op->events(), c.events);
        }
    }
}

TEST(UsbButtonFeaturesTest, EnableDisableAndTeardownStopTheTicks)
{
    for (const char* driveName : {"zephyr", "combo-button"}) {
        SCOPED_TRACE(driveName);
        ButtonFixture f;
        f.loadLibrary();
        f.build(driveName);
        f.hold(true);
        f.op->enableButton();
        EXPECT_TRUE(f.button->isPolling());
        // The first tick after 1 s sees the press; ticks past 1.3 s more make it a long one.
        ASSERT_TRUE(f.tickAfter(1000ms));
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(f.op->events().empty()) << "tick " << i;
            ASSERT_TRUE(f.tickAfter(400ms)) << "tick " << i;
        }
        ASSERT_TRUE(f.runUntil([&] { return !f.op->events().empty(); }));
        EXPECT_EQ(f.op->events(), Strings{v::kEventButtonClickedLong});

        f.op->disableButton();
        EXPECT_FALSE(f.button->isPolling());
        f.hold(false);
        f.hold(true);
        const int readsBefore = *f.reads;
        for (int i = 0; i < 10; ++i) {
            f.after(400ms);
            f.loop->runUntil([] { return false; }, 5ms);
        }
        EXPECT_EQ(*f.reads, readsBefore); // no tick reads the button
        EXPECT_EQ(f.op->events().size(), 1u);

        // Torn down while polling: no tick of the gone drive runs afterwards.
        f.op->enableButton();
        f.op.reset();
        for (int i = 0; i < 5; ++i) {
            f.after(400ms);
            f.loop->runUntil([] { return false; }, 5ms);
        }
    }
}

TEST(UsbButtonFeaturesTest, ZephyrWithoutDriveLetterIsPolledAgainOnlyWhenTheLettersChange)
{
    // A zephyr whose bridge the library lists without a letter (here: under another serial) can
    // never read as held: its ticks read nothing while the machine's disks and letters stand.
    ButtonFixture f;
    f.loadLibrary();
    f.build("zephyr", "0123456789AC");
    f.hold(true);
    f.op->enableButton();
    const int looked = *f.reads;
    for (int i = 0; i < 6; ++i) {
        f.after(i == 0 ? 1000ms : 400ms);
        f.loop->runUntil([] { return false; }, 5ms);
    }
    EXPECT_EQ(*f.reads, looked);
    // Another drive goes: the letters may be the drive's now, so the next tick looks again, once.
    std::string error;
    ASSERT_TRUE(f.machine->machine().unplug("usb3", error)) << error;
    ASSERT_TRUE(f.tickAfter(400ms));
    const int lookedAgain = *f.reads;
    for (int i = 0; i < 3; ++i) {
        f.after(400ms);
        f.loop->runUntil([] { return false; }, 5ms);
    }
    EXPECT_EQ(*f.reads, lookedAgain);
    EXPECT_TRUE(f.op->events().empty());
}

TEST(UsbButtonFeaturesTest, ZephyrWithoutDriveLetterAnswersItsButtonCannotWorkUntilItGetsOne)
{
    // The zephyr's volume waits for a letter: its button switched on cannot work, and the button
    // state says so after its "yes". Once the volume gets a letter the next tick finds it, the
    // programs are told, and the state is a plain "yes" again.
    nsh::simulator::MachineDescription description = nsh::test::loadMachine(nsh::test::defaultMachineFile());
    for (auto& drive : description.drives)
        if (drive.name == "zephyr")
            drive.media.partitions.at(0).noLetter = true;
    ButtonFixture f(description);
    f.loadLibrary();
    f.build("zephyr");
    auto ask = [&](const char* command, const Strings& arguments) {
        f.bus.clear();
        f.bus.deliver("0123456789AB", command, arguments);
        const std::string result = v::resultName(command);
        EXPECT_TRUE(f.bus.waitFor([&](const fakes::Sent& s) { return s.command == result; })) << command;
        return f.bus.sent().empty() ? Strings{} : f.bus.sent().back().arguments;
    };
    const Strings cannotWork{v::kYes, v::kNoDriveLetter};
    EXPECT_EQ(ask(v::kGetDeviceButtonState, {}), Strings{v::kNo});
    EXPECT_EQ(ask(v::kSetDeviceButtonState, {v::kYes}), cannotWork);
    EXPECT_EQ(ask(v::kGetDeviceButtonState, {}), cannotWork);

    nlohmann::json assigned = f.machine->machine().administerDisk(
        {{"op", "diskAssign"},
         {"disk", usbtest::driveStatus(f.machine->machine(), "zephyr")["diskNumber"]},
         {"partition", 1},
         {"letter", ""}},
        nsh::simulator::Caller{0, 1});
    ASSERT_EQ(assigned["ok"], true) << assigned.dump();
    f.bus.clear();
    ASSERT_TRUE(f.tickAfter(1000ms));
    EXPECT_TRUE(f.bus.waitFor([](const fakes::Sent& s) {
        return s.kind == fakes::Sent::Kind::Notify && s.command == v::kButtonStateChanged &&
               s.arguments == Strings{"0123456789AB"};
    }));
    EXPECT_EQ(ask(v::kGetDeviceButtonState, {}), Strings{v::kYes});
    EXPECT_EQ(ask(v::kSetDeviceButtonState, {v::kNo}), Strings{v::kNo});
}

TEST(UsbButtonFeaturesTest, ReadsThatFindNoButtonAreNotHeld)
{
    // The zephyr drive without the bridge library: the button never reads as held.
    ButtonFixture f;
    f.build("zephyr");
    f.bus.deliver("0123456789AB", v::kGetButtonStatus, {});
    f.hold(true);
    f.bus.clear();
    f.bus.deliver("0123456789AB", v::kGetButtonStatus, {});
    ASSERT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_GetButtonStatus_Result"; }));
    EXPECT_EQ(f.bus.sent().back().arguments, Strings{"0"});
    f.poll(true);
    f.after(2000ms);
    f.poll(false);
    EXPECT_TRUE(f.op->events().empty());

    // The combo drive: held is "1"; a short read while held ends the press as a release.
    ButtonFixture c;
    c.build("combo-button");
    c.hold(true);
    c.bus.deliver("NM104C000001", v::kGetButtonStatus, {});
    ASSERT_TRUE(c.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_GetButtonStatus_Result"; }));
    EXPECT_EQ(c.bus.sent().back().arguments, Strings{"1"});
    c.poll(true);
    c.after(400ms);
    usbtest::armFirmwareFault(c.machine->machine(), "combo-button", "short-read");
    c.button->performMessage(DispatcherMessage(v::kCheckButtonClicked, {}, "", "", "", ""));
    EXPECT_EQ(c.op->events(), Strings{v::kEventButtonClicked});
    // Only the short click is listed for this drive.
    c.bus.clear();
    c.bus.deliver("NM104C000001", v::kGetDeviceEvents, {});
    ASSERT_TRUE(c.bus.waitFor([](const fakes::Sent& s) { return s.command == "Command_GetDeviceEvents_Result"; }));
    EXPECT_EQ(c.bus.sent().back().arguments, Strings{v::kEventButtonClicked});
}

} // namespace
