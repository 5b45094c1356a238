// The drive kinds on the default machine in the test's process: the factories' decisions, trace
// lines and ids (the k7 drive answering through its model), the zephyr product ids, each kind's
// features, and the button actions with the launcher's exact words.
#include "common/system/LauncherClient.h"
#include "platform/window/EventLoop.h"
#include "service/MachineDevices.h"
#include "common/bus/MessageVocabulary.h"
#include "service/ServiceContext.h"
#include "service/TraceFile.h"
#include "service/comms/PasswordBlock.h"
#include "service/comms/JMicronLibrary.h"
#include "service/comms/K7Loopback.h"
#include "service/features/LockFeatures.h"
#include "service/features/UserFeatures.h"
#include "service/kinds/DriveKinds.h"
#include "service/support/ServiceFakes.h"
#include "service/usb/MachineDrives.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace {

using Words = std::vector<std::string>;

// The launcher's runs as words; GetEventAction answers what the test stored.
class RecordedLauncher {
public:
    // The runner takes the place of the real launcher for the whole process and captures this
    // object, so only one recorder should be alive at a time.
    RecordedLauncher()
    {
        // Lines left empty stand for a launcher that failed. That happens for GetEventAction while
        // action is empty; otherwise the answer is the success mark followed by the stored action
        // and option.
        setLauncherRunner([this](const Words& words, Words& lines) {
            std::lock_guard lock(m_mutex);
            m_runs.push_back(words);
            if (words[0] == "GetEventAction" && !action.empty())
                lines = {"*OK*", action, option};
            else if (words[0] == "Execute" || words[0] == "ExecuteForEvent")
                lines = {"*OK*"};
        });
    }
    // Takes the runner out again, since it points into this object and must not be called after it
    // is gone.
    ~RecordedLauncher() { setLauncherRunner({}); }
    std::vector<Words> runs()
    {
        // Returns a copy made under the lock, so a run recorded meanwhile cannot disturb the
        // caller's list.
        std::lock_guard lock(m_mutex);
        return m_runs;
    }
    // Forgets the runs only; action and option keep their values for the next press.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_runs.clear();
    }
    std::string action, option;

private:
    std::mutex m_mutex;
    std::vector<Words> m_runs;
};

// Holds the simulated machine, the recorded launcher and the service context that the factories
// need. Members are built in the order written, and context takes the ones above it, so keep that
// order. Tests declare the fixture first so that it outlives their factories and operators.
struct KindsFixture {
    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
    RecordedLauncher launcher;
    std::unique_ptr<DispatcherRoot> serviceRoot = DispatcherRoot::createServiceRoot();
    fakes::BusClient bus{*serviceRoot};
    fakes::FakePresence presence;
    MachineDeviceOpener opener;
    fakes::ManualWaitClock clock;
    ServiceContext context{*serviceRoot, presence, opener, clock, root.path() / "var"};
    k7test::K7Loopback k7;
    KindBackends backends;
    TraceFile trace{root.path() / "trace.txt"};

    KindsFixture()
    {
        calsemi::setCipherKey(calsemi::defaultCipherKey());
        // The path is ignored: any path opens a channel to the same k7 model. A test with a path
        // that matches no disk can therefore still reach a drive.
        backends.makeCommsDevice = [this](const std::string&) { return std::make_unique<k7test::SharedChannel>(k7); };
        trace.begin();
    }

    std::string pathOf(const std::string& drive) { return usbtest::diskPathOf(machine.machine(), drive, true); }
    // As text, because the launcher gets the disk number as one of its words.
    std::string diskNumberOf(const std::string& drive)
    {
        return std::to_string(usbtest::driveStatus(machine.machine(), drive)["diskNumber"].get<int>());
    }
    // Reads the file anew on each call, so the lines include those of the latest canHandle().
    std::vector<std::string> traceLines()
    {
        std::ifstream in(root.path() / "trace.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The answer to "Command_GetDeviceFeatures" of the drive named ID.
    Words featuresOf(const std::string& id)
    {
        // Cleared first so that an earlier reply cannot be taken for this one. Without a reply the
        // result is empty.
        bus.clear();
        bus.deliver(id, vocabulary::kGetDeviceFeatures, {});
        Words found;
        bus.waitFor([&](const fakes::Sent& s) {
            if (s.command != std::string(vocabulary::kGetDeviceFeatures) + "_Result")
                return false;
            found = s.arguments;
            return true;
        });
        return found;
    }
};

// In the ids file only the [meld] section counts, and its ids replace the default 0x1029. In the
// third case "102a", "  0x1030" and "\t1031zz" give three ids: leading blanks and 0x are accepted
// and reading stops at the first character that is not a hex digit. Text without a number is
// skipped, 1040 belongs to another section, and if nothing is found the default returns.
TEST(DriveKindsHelpersTest, ProductIdsModelSegmentsSerialFieldsAndIds)
{
    nsh::test::TempRoot root;
    struct IdsCase {
        const char* file; // null: no file
        std::set<uint32_t> ids;
    } idCases[] = {
        {nullptr, {0x1029}},
        {"[meld]\n", {0x1029}},
        {"[meld]\n102a\n  0x1030\nnot a number\n\t1031zz\n[other]\n1040\n", {0x102A, 0x1030, 0x1031}},
        {"[other]\n1040\n", {0x1029}},
        {"[meld]\nx12\n\n", {0x1029}},
    };
    for (const IdsCase& c : idCases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(none)");
        std::filesystem::path file = root.path() / "productids.ini";
        // The previous case's file is removed, so the case without a file really has none.
        std::filesystem::remove(file);
        if (c.file != nullptr)
            std::ofstream(file) << c.file;
        EXPECT_EQ(drivekinds::readZephyrProductIds(file), c.ids);
    }

    // The model is the text between the first two '&' signs; without the second one, as in the
    // next check, the result is empty.
    EXPECT_EQ(drivekinds::modelSegment("\\\\?\\SBP2#NEMRO&TOUGH_FW_USB3&LUN0#1#{G}"), "TOUGH_FW_USB3");
    EXPECT_EQ(drivekinds::modelSegment("\\\\?\\SBP2#NEMRO&K7_TETRA_V3"), "");
    // The serial is the third field between '#' signs. The '#' signs in front of a path do not
    // count as fields, and a serial with no '#' after it gives an empty result.
    EXPECT_EQ(drivekinds::bridgeSerialField("\\\\?\\USB#VID_3A5C&PID_1029#0123456789AB#{G}"), "0123456789AB");
    EXPECT_EQ(drivekinds::bridgeSerialField("##\\\\?\\USB#VID_3A5C&PID_1029#SERIAL#"), "SERIAL");
    EXPECT_EQ(drivekinds::bridgeSerialField("\\\\?\\USB#VID_3A5C&PID_1029#SERIAL"), "");
    // Upper-case hex without leading zeros, so zero itself still gives one digit.
    EXPECT_EQ(drivekinds::uniqueIdText(0), "0");
    EXPECT_EQ(drivekinds::uniqueIdText(0x00A1B2C3D4E5F607ull), "A1B2C3D4E5F607");
    EXPECT_EQ(drivekinds::uniqueIdText(0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF");
}

// Bits 0x01 and 0x02 must both be set and 0x04 clear; 0x08 makes no difference. So 0x0B (8 + 2 +
// 1) is accepted and 0x07 (4 + 2 + 1) refused. The last case has good bits but the exchange fails,
// which also means refusal.
TEST(DriveKindsFactoryTest, TheK7FactoryAcceptsExactlyButtonAndEncryptionWithoutBit04)
{
    KindsFixture f;
    k7EnterpriseOperatorFactory factory(f.context, f.backends);
    const std::string esata = f.pathOf("k7");
    struct Case {
        uint32_t bits;
        bool transportFails;
        bool accepted;
    } cases[] = {
        {0x03, false, true}, {0x0B, false, true}, {0x07, false, false}, {0x01, false, false},
        {0x02, false, false}, {0x03, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        nsh::simulator::K7Drive::Capabilities capabilities;
        capabilities.flags = c.bits;
        f.k7.drive().setCapabilities(capabilities);
        // Written for each case, so a failure asked for by one case cannot reach the next.
        f.k7.failNext = c.transportFails ? 1 : 0;
        EXPECT_EQ(factory.canHandle(esata, f.trace), c.accepted);
    }
    // A USB disk of another maker is refused before any request reaches a drive.
    f.k7.clearSent();
    EXPECT_FALSE(factory.canHandle(f.pathOf("foreign"), f.trace));
    EXPECT_TRUE(f.k7.sent().empty());
    // The last trace line belongs to the refused USB disk, so no other canHandle() call may come
    // between that check and this read.
    std::vector<std::string> lines = f.traceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), " this is not a Nemro device");
    // rfind with position 0 tests for a prefix; the product number that follows in the line is
    // left open.
    EXPECT_EQ(lines.front().rfind("Checking if device is a K7Enterprise " + esata + " ( pid : ", 0), 0u) << lines.front();
}

TEST(DriveKindsFactoryTest, TheK7OperatorIsNamedByTheUniqueIdEvenAfterAFailedIdentify)
{
    KindsFixture f;
    k7EnterpriseOperatorFactory factory(f.context, f.backends);
    const std::string esata = f.pathOf("k7");
    std::unique_ptr<DeviceOperator> op = factory.newOperator(esata);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->deviceId(), "A1B2C3D4E5F607");
    // The operator's type comes first, then its features in a fixed order, which the comparison
    // checks too.
    EXPECT_EQ(f.featuresOf(op->deviceId()), (Words{"k7Entreprise", "IdentificationFeatures", "ButtonFeatures",
                                                   "RAIDModeFeature", "LockFeatures", "UserFeatures"}));
    // Destroyed before the next one is made; the assignment below would otherwise build the second
    // operator while the first is still running.
    op.reset();

    // Only the first exchange fails, and that is the one that identifies the drive. The operator
    // is still made, with an id of zero, written "0".
    f.k7.failNext = 1;
    op = factory.newOperator(esata);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->deviceId(), "0");
    op.reset();

    // No comms device at all: no operator.
    KindBackends none;
    none.makeCommsDevice = [](const std::string&) { return std::unique_ptr<calsemi::CommsCapableDevice>(); };
    k7EnterpriseOperatorFactory without(f.context, none);
    EXPECT_FALSE(without.newOperator(esata));
}

// Three states of the drive are gone through in turn. Without users and with users but unlocked,
// the event runs with "not_encrypted" or "encrypted". Once locked, both the short and the long
// press open the lock window instead, and no event runs.
TEST(DriveKindsFactoryTest, TheK7PressRunsTheLockWindowOrTheEventWithTheEncryptionState)
{
    KindsFixture f;
    k7EnterpriseOperatorFactory factory(f.context, f.backends);
    std::unique_ptr<DeviceOperator> op = factory.newOperator(f.pathOf("k7"));
    ASSERT_TRUE(op);
    const std::string id = op->deviceId();
    const std::string disk = f.diskNumberOf("k7");
    UserFeatures* users = nullptr;
    LockFeatures* lock = nullptr;
    // The features are found by their interface and called directly, so the drive's state changes
    // without a bus command.
    for (const auto& feature : op->features()) {
        if (auto* u = dynamic_cast<UserFeatures*>(feature.get()))
            users = u;
        if (auto* l = dynamic_cast<LockFeatures*>(feature.get()))
            lock = l;
    }
    ASSERT_TRUE(users != nullptr && lock != nullptr);

    op->executeEventAction("Event_ButtonClicked");
    EXPECT_EQ(f.launcher.runs(),
              (std::vector<Words>{{"ExecuteForEvent", id, "Event_ButtonClicked", "not_encrypted", disk}}));

    ASSERT_TRUE(users->addUser("Admin", "admin-pw", true, 0, ""));
    ASSERT_FALSE(lock->isLocked());
    // Drops the earlier run, so the comparison sees just the next press.
    f.launcher.clear();
    op->executeEventAction("Event_ButtonClicked_Long");
    EXPECT_EQ(f.launcher.runs(),
              (std::vector<Words>{{"ExecuteForEvent", id, "Event_ButtonClicked_Long", "encrypted", disk}}));

    ASSERT_TRUE(lock->lock());
    ASSERT_TRUE(lock->isLocked());
    f.launcher.clear();
    op->executeEventAction("Event_ButtonClicked");
    op->executeEventAction("Event_ButtonClicked_Long");
    const Words lockWindow{"Execute", "com.nemro.EventsActions.storagehub", "LockUnlock", id};
    EXPECT_EQ(f.launcher.runs(), (std::vector<Words>{lockWindow, lockWindow}));
}

TEST(DriveKindsFactoryTest, AK7WhoseDiskCannotBeFoundRunsNothingYetReadsItsUsers)
{
    KindsFixture f;
    k7EnterpriseOperatorFactory factory(f.context, f.backends);
    std::unique_ptr<DeviceOperator> op = factory.newOperator("\\\\?\\SCSI#DISK&VEN_NEMRO&PROD_GONE#1#{G}");
    ASSERT_TRUE(op);
    // Making the operator already sends requests to the drive, so these are dropped; what is left
    // afterwards was sent by the press.
    f.k7.clearSent();
    op->executeEventAction("Event_ButtonClicked");
    EXPECT_TRUE(f.launcher.runs().empty());
    EXPECT_FALSE(f.k7.sent().empty());
}

TEST(DriveKindsFactoryTest, TheZephyrFactoryNeedsAListedProductAndAMatchingBridgeEntry)
{
    KindsFixture f;
    JMicronLibrary library;
    // Whatever load() prints is captured and dropped, to keep it out of the test's output.
    testing::internal::CaptureStdout();
    library.load(nsh::test::binaryFolder().parent_path() / "bin" / JMicronLibrary::kFileName);
    testing::internal::GetCapturedStdout();
    // This one is never loaded, so the listed zephyr drive is refused for want of the library
    // alone.
    JMicronLibrary absent;
    struct Case {
        const char* drive;
        const JMicronLibrary* library;
        bool accepted;
    } cases[] = {
        {"zephyr", &library, true},
        {"zephyr", &absent, false},
        {"usb3", &library, false},         // our vendor, a product not listed
        {"combo-button", &library, false}, // likewise
        {"foreign", &library, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        KindBackends backends;
        backends.library = c.library;
        zephyrMeldOperatorFactory factory(f.context, backends);
        // With no ids file in this fixture the factory falls back on its single default product.
        EXPECT_EQ(factory.productIds(), std::set<uint32_t>{0x1029});
        // An ASSERT, because the steps below make an operator and need the factory's acceptance to
        // have come out as expected.
        ASSERT_EQ(factory.canHandle(f.pathOf(c.drive), f.trace), c.accepted);
        if (c.accepted) {
            std::unique_ptr<DeviceOperator> op = factory.newOperator(f.pathOf(c.drive));
            ASSERT_TRUE(op);
            EXPECT_EQ(op->deviceId(), "0123456789AB");
            // The product id in decimal: 0x1029 is 4137.
            EXPECT_EQ(op->productIdText(), "4137");
        }
    }
}

TEST(DriveKindsFactoryTest, EachUsbFactoryTakesItsOwnKindAndNoOther)
{
    KindsFixture f;
    DeviceOperatorFactoryList factories = makeDriveFactories(f.context, f.backends);
    ASSERT_EQ(factories.size(), 5u);
    // The k7 factory is left out: its model answers every path here.
    const char* drives[] = {"combo", "combo-button", "usb3", "foreign", "system"};
    // One row for each drive, one column for each factory; the text is the id the operator must
    // have, and null means the factory refuses the drive.
    const char* expected[][3] = {
        // combo, combo with button, Usb3
        {"0030E0F4E0A01234", nullptr, nullptr},
        {nullptr, "NM104C000001", nullptr},
        {nullptr, nullptr, "NM1040000001"},
        {nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (size_t d = 0; d < std::size(drives); ++d) {
        for (size_t k = 0; k < 3; ++k) {
            // The three factories tested here are the last three of the five, at indexes 2 to 4.
            DeviceOperatorFactory& factory = *factories[k + 2];
            SCOPED_TRACE(std::string(drives[d]) + " " + factory.deviceType());
            const std::string path = f.pathOf(drives[d]);
            // An empty path would be refused as well and make the null entries pass without a
            // drive behind them.
            ASSERT_FALSE(path.empty());
            bool accepted = factory.canHandle(path, f.trace);
            EXPECT_EQ(accepted, expected[d][k] != nullptr);
            if (accepted) {
                std::unique_ptr<DeviceOperator> op = factory.newOperator(path);
                ASSERT_TRUE(op);
                EXPECT_EQ(op->deviceId(), expected[d][k]);
                EXPECT_EQ(op->deviceType(), factory.deviceType());
            }
        }
    }
}

// A short press first asks the launcher for the stored action. Standby is carried out by the
// operator itself, so the question stays the only run; any other answer, or none, leads to the
// event.
TEST(DriveKindsFactoryTest, TheComboWithButtonPressRunsTheStoredStandbyOrTheEvent)
{
    KindsFixture f;
    Usb3ComboDeviceWithButtonOperatorFactory factory(f.context, f.backends);
    const std::string path = f.pathOf("combo-button");
    ASSERT_TRUE(factory.canHandle(path, f.trace));
    std::unique_ptr<DeviceOperator> op = factory.newOperator(path);
    ASSERT_TRUE(op);
    const std::string id = op->deviceId();
    const Words ask{"GetEventAction", id, "Event_ButtonClicked", "not_encrypted"};
    // The word for the encryption state is empty here, although the question before it says
    // "not_encrypted".
    const Words event{"ExecuteForEvent", id, "Event_ButtonClicked", "", f.diskNumberOf("combo-button")};
    // Both action and option have to match: the second case has only the right action and the
    // third only the right option. The standby case comes last because the machine is shared and
    // nothing in the loop wakes the drive again.
    struct Case {
        const char* action;
        const char* option;
        bool standby;
    } cases[] = {
        {"", "", false}, // nothing stored: the launcher fails the question
        {"com.nemro.EventsActions.storagehub", "ShowInfo", false},
        {"com.nemro.EventsActions.other", "StandbyImmediate", false},
        {"com.nemro.EventsActions.storagehub", "StandbyImmediate", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.option);
        f.launcher.clear();
        f.launcher.action = c.action;
        f.launcher.option = c.option;
        op->executeEventAction("Event_ButtonClicked");
        const std::vector<Words> expected = c.standby ? std::vector<Words>{ask} : std::vector<Words>{ask, event};
        EXPECT_EQ(f.launcher.runs(), expected);
        // Read from the simulated drive, so this checks that the standby really reached it and not
        // just that the event was left out.
        EXPECT_EQ(usbtest::driveStatus(f.machine.machine(), "combo-button")["firmwareState"]["standby"], c.standby);
    }
}

} // namespace
