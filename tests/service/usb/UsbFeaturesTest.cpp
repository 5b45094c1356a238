// The USB drives' buzzer, eco management and identification features: over the bus against the
// default machine's drives, and over a fake channel for the exact request bytes.
#include "common/bus/DispatcherRoot.h"
#include "service/DeviceOperator.h"
#include "service/MachineDevices.h"
#include "common/bus/MessageVocabulary.h"
#include "service/ServiceContext.h"
#include "service/comms/JMicronLibrary.h"
#include "service/features/BuzzerFeatures.h"
#include "service/features/EcoManagementFeatures.h"
#include "service/features/UsbIdentificationFeatures.h"
#include "service/features/FeatureFixture.h"
#include "service/support/ServiceFakes.h"
#include "service/usb/FakeSectorChannel.h"
#include "service/usb/MachineDrives.h"
#include "simulator/MachineFile.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace v = vocabulary;
using Strings = std::vector<std::string>;

namespace {

// An operator of the tests' own: the features it is given, on the real operator thread.
class UsbTestOperator : public DeviceOperator {
public:
    // The features are not given here: they come later through add(), after the DeviceOperator
    // base is complete, since each feature takes a reference to this operator.
    UsbTestOperator(DeviceOperatorFactory& factory, ServiceContext& context, std::string path, const std::string& id)
        : DeviceOperator(factory, context, std::move(path), id)
    {
    }
    // Ends the threads in the derived destructor, so they have stopped before the DeviceOperator
    // base and what it holds are torn down.
    ~UsbTestOperator() override { shutdownThreads(); }

    // Builds a feature on the operator's own root and hands its ownership to the operator. The
    // plain pointer is taken before the move, because the unique_ptr gives up its object there. A
    // test may use the pointer only as long as the operator keeps the feature, so not after op is
    // reset or rebuilt.
    template <typename Feature, typename... Args>
    Feature* add(Args&&... args)
    {
        auto feature = std::make_unique<Feature>(m_context.root, *this, std::forward<Args>(args)...);
        Feature* raw = feature.get();
        addFeature(std::move(feature));
        return raw;
    }
    // The start-up test sets its identification feature here, and expects the stored settings to
    // be asked for under that feature's serial number. The identity stays owned by the operator's
    // feature list.
    void identifyBy(DeviceIdentity* identity) { setIdentification(identity); }
};

// Opens nothing: the drive's disk cannot be opened.
class ClosedOpener : public DeviceOpener {
public:
    std::unique_ptr<OpenedDevice> openDevice(const std::string&) override { return nullptr; }
};

// Its loop runs on a manual clock, as the button features' fixture in this program needs: the
// first fixture of a process makes the thread's loop, and a later one cannot change its clock.
struct UsbFeatureFixture : featuretest::LoopClock {
    nsh::test::TempRoot root;
    // Held by pointer so that a test can end the machine and start another, with the same or a
    // different description, while the rest of the fixture lives on.
    std::unique_ptr<nsh::test::TestMachine> machine = std::make_unique<nsh::test::TestMachine>();
    std::unique_ptr<DispatcherRoot> serviceRoot = DispatcherRoot::createServiceRoot();
    fakes::BusClient bus{*serviceRoot};
    fakes::FakeLauncher launcher;
    fakes::FakePresence presence;
    MachineDeviceOpener opener;
    ClosedOpener closed;
    fakes::ManualWaitClock clock;
    // Members are built in the order they are declared, so the root folder, service root,
    // presence, opener and clock must all stand above the context that takes them, and the context
    // above the factory.
    ServiceContext context{*serviceRoot, presence, opener, clock, root.path() / "var"};
    // The kind name is the same whichever drive build() picks. What the operator can do is decided
    // by the features a test adds, not by this name.
    fakes::FakeFactory factory{context, "Usb3ComboDeviceWithButton", {}};
    std::unique_ptr<UsbTestOperator> op;
    std::string id;

    // The operator goes first, while the bus, context, launcher, openers and machine that its
    // thread and features may still use are all alive.
    ~UsbFeatureFixture() { op.reset(); }

    nlohmann::json drive(const std::string& name) { return usbtest::driveStatus(machine->machine(), name); }
    // The drive's path as the controller hands it on: upper case.
    std::string pathOf(const std::string& name) { return usbtest::diskPathOf(machine->machine(), name, true); }

    // Makes the operator for one drive and notes its id, which ask() and sendUnanswered() use as
    // the address. The new operator is made before the assignment drops an old one, so a test that
    // builds twice resets op first to keep the two from overlapping.
    UsbTestOperator& build(const std::string& driveName, const std::string& deviceId = "DRIVE")
    {
        id = deviceId;
        op = std::make_unique<UsbTestOperator>(factory, context, pathOf(driveName), id);
        return *op;
    }

    // Sends COMMAND to the drive and waits for its answer.
    fakes::Sent ask(const std::string& command, const Strings& arguments = {})
    {
        // Forgets earlier traffic, or an answer to the same command from a previous call would end
        // the wait at once and be taken for this one.
        bus.clear();
        bus.deliver(id, command, arguments);
        std::string result = v::resultName(command);
        // What the caller gets when the wait runs out: a command "(none)" without arguments, so
        // that a comparison with an expected answer fails and shows the reason. If several answers
        // came, the loop below keeps the last.
        fakes::Sent answer{fakes::Sent::Kind::Reply, "(none)", {}, ""};
        if (bus.waitFor([&](const fakes::Sent& s) { return s.command == result; }))
            for (const auto& s : bus.sent())
                if (s.command == result)
                    answer = s;
        return answer;
    }

    // Sends COMMAND, then a probe that is answered, and gives everything the drive sent back.
    std::vector<fakes::Sent> sendUnanswered(const std::string& command, const Strings& arguments,
                                            const std::string& probe)
    {
        // Silence is proved without a fixed delay. The probe is delivered second to the same
        // operator, so its answer shows that the command before it has been dealt with, and
        // whatever that command sent is already in the list. The probe has to be a command that a
        // feature of this operator answers, and a different one from the command under test.
        bus.clear();
        bus.deliver(id, command, arguments);
        bus.deliver(id, probe, {});
        std::string result = v::resultName(probe);
        bus.waitFor([&](const fakes::Sent& s) { return s.command == result; });
        return bus.sent();
    }

    // Asks the machine's status anew on each call, so the value shows what the commands answered
    // so far have done to the drive.
    nlohmann::json firmware(const std::string& name) { return drive(name)["firmwareState"]; }

    // The hook spoils as many exchanges as times says. A command that makes two exchanges needs 2
    // if both are to fail.
    void arm(const std::string& driveName, const std::string& hook, int times = 1)
    {
        usbtest::armFirmwareFault(machine->machine(), driveName, hook, times);
    }
};

size_t countOf(const std::vector<fakes::Sent>& sent, const std::string& command)
{
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const fakes::Sent& s) { return s.command == command; }));
}

// The two commands use different codes. Supported answers 0 for yes and 2 for no, while Status
// answers 0 for done and 1 for failed. The firmware state is read beside the answers, so that a
// reported success is checked against the drive itself.
TEST(UsbFeaturesTest, BuzzerOfTheComboDriveWithAButton)
{
    UsbFeatureFixture f;
    f.build("combo-button").add<BuzzerFeaturesV1>(f.opener);
    // 52h contains the bit 02h that stands for the buzzer; the combo drive's 10h further down does
    // not, and gives 2.
    EXPECT_EQ(f.ask(v::kBuzzerSupported).arguments, Strings{"0"}); // flags 52h
    EXPECT_EQ(f.ask(v::kBuzzerStatus, {"0"}).arguments, Strings{"0"});
    EXPECT_EQ(f.firmware("combo-button")["buzzer"], "off");
    EXPECT_EQ(f.ask(v::kBuzzerStatus, {"1"}).arguments, Strings{"0"});
    EXPECT_EQ(f.firmware("combo-button")["buzzer"], "on");
    f.arm("combo-button", "status");
    EXPECT_EQ(f.ask(v::kBuzzerStatus, {"0"}).arguments, Strings{"1"});
    f.arm("combo-button", "status");
    // A status read that fails gives the same 2 as a drive without a buzzer.
    EXPECT_EQ(f.ask(v::kBuzzerSupported).arguments, Strings{"2"});
    // An argument that is no flag ends the command without an answer; the next one is answered.
    auto sent = f.sendUnanswered(v::kBuzzerStatus, {"yes"}, v::kBuzzerSupported);
    EXPECT_EQ(countOf(sent, "Command_BuzzerStatus_Result"), 0u);
    // Counting the probe's own answer shows that the wait ended because it arrived, so the zero
    // above is real silence and not a wait that ran out.
    EXPECT_EQ(countOf(sent, "Command_BuzzerSupported_Result"), 1u);

    UsbFeatureFixture combo;
    combo.build("combo").add<BuzzerFeaturesV1>(combo.opener);
    EXPECT_EQ(combo.ask(v::kBuzzerSupported).arguments, Strings{"2"}); // flags 10h

    // A drive whose disk cannot be opened answers neither command.
    UsbFeatureFixture closed;
    UsbTestOperator& op = closed.build("combo-button");
    // Only the buzzer feature gets the opener that fails. The eco feature on the same operator can
    // still open the drive, and so serves as the probe for both buzzer commands.
    op.add<BuzzerFeaturesV1>(closed.closed);
    op.add<EcoManagementFeaturesV3>(closed.opener);
    sent = closed.sendUnanswered(v::kBuzzerSupported, {}, v::kIsEcoManagementSupported);
    EXPECT_EQ(countOf(sent, "Command_BuzzerSupported_Result"), 0u);
    sent = closed.sendUnanswered(v::kBuzzerStatus, {"1"}, v::kIsEcoManagementSupported);
    EXPECT_EQ(countOf(sent, "Command_BuzzerStatus_Result"), 0u);
    EXPECT_EQ(countOf(sent, "Command_IsEcoManagementSupported_Result"), 1u);
}

TEST(UsbFeaturesTest, EcoManagementOfTheCommandSectorDrives)
{
    // The same expectations hold for both families; combo picks the feature version that speaks
    // the drive's form of the command sector.
    struct Case {
        const char* drive;
        bool combo;
    } cases[] = {{"combo-button", true}, {"usb3", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        UsbFeatureFixture f;
        UsbTestOperator& op = f.build(c.drive);
        if (c.combo)
            op.add<EcoManagementFeaturesV3>(f.opener);
        else
            op.add<EcoManagementFeaturesV2>(f.opener);
        EXPECT_EQ(f.ask(v::kIsEcoManagementSupported).arguments, Strings{"0"});
        EXPECT_EQ(f.ask(v::kEcoManagementStatus, {"1", "30"}).arguments, Strings{"0"});
        // 30 minutes is above the 20 that 5-second steps can hold, so it is coded in half hours:
        // 240 + 30 / 30 = 241, which is F1h.
        EXPECT_EQ(f.firmware(c.drive)["standbyTimer"], 0xF1);
        EXPECT_EQ(f.firmware(c.drive)["eco"], "on");
        EXPECT_EQ(f.ask(v::kEcoManagementStatus, {"0", "10"}).arguments, Strings{"0"});
        EXPECT_EQ(f.firmware(c.drive)["eco"], "off");
        // Switching eco management off also clears the timer; the 10 minutes sent along are not
        // used.
        EXPECT_EQ(f.firmware(c.drive)["standbyTimer"], 0);
        f.arm(c.drive, "reserved", 2); // the status read, then the settings
        EXPECT_EQ(f.ask(v::kEcoManagementStatus, {"1", "10"}).arguments, Strings{"1"});

        // This command has no answer even when it works, so the drive's standby state is the only
        // evidence. The probe makes sure that the command has run before the state is read.
        auto sent = f.sendUnanswered(v::kStandbyImmediate, {}, v::kIsEcoManagementSupported);
        EXPECT_EQ(countOf(sent, "Command_StandbyImmediate_Result"), 0u);
        EXPECT_EQ(f.firmware(c.drive)["standby"], true);
        // A negative number of minutes is not accepted as an argument, and like the buzzer's "yes"
        // it ends the command without an answer.
        sent = f.sendUnanswered(v::kEcoManagementStatus, {"1", "-5"}, v::kIsEcoManagementSupported);
        EXPECT_EQ(countOf(sent, "Command_EcoManagementStatus_Result"), 0u);
    }
    UsbFeatureFixture noEco;
    // The zephyr drive does not answer the command sector, so the version made for the combo
    // drives reports 2, not supported.
    noEco.build("zephyr").add<EcoManagementFeaturesV3>(noEco.opener);
    EXPECT_EQ(noEco.ask(v::kIsEcoManagementSupported).arguments, Strings{"2"});
}

// Each log entry reads command, features, sector count, in hexadecimal. EF/85/00 is SET FEATURES
// with the subcommand that disables advanced power management, and E2/00/78 is STANDBY with a
// timer count of 78h.
TEST(UsbFeaturesTest, EcoManagementOfTheZephyrDriveSendsItsAtaCommandsInOrder)
{
    UsbFeatureFixture f;
    f.build("zephyr").add<EcoManagementFeaturesV1>(f.opener);
    // Reads the log again and returns the entries after position from. That position must be a
    // length taken earlier from the same machine's log, as a larger one would put the start beyond
    // the end.
    auto commandsSince = [&](size_t from) {
        nlohmann::json log = f.firmware("zephyr")["commands"];
        return Strings(log.begin() + static_cast<long>(from), log.end());
    };
    EXPECT_EQ(f.ask(v::kIsEcoManagementSupported).arguments, Strings{"0"});
    // Taken after the support query, so the IDENTIFY which that query sends is not counted among
    // the commands below.
    size_t seen = f.firmware("zephyr")["commands"].size();
    // Advanced power management on: IDENTIFY for the status, FLUSH CACHE, SET FEATURES, STANDBY.
    EXPECT_EQ(f.ask(v::kEcoManagementStatus, {"0", "10"}).arguments, Strings{"0"});
    // The last count is 00: with eco management off the standby timer is disabled, whatever the
    // minutes say.
    EXPECT_EQ(commandsSince(seen), (Strings{"EC/00/00", "E7/00/00", "EF/85/00", "E2/00/00"}));
    seen = f.firmware("zephyr")["commands"].size();
    // Off now: IDENTIFY, then only STANDBY.
    EXPECT_EQ(f.ask(v::kEcoManagementStatus, {"1", "10"}).arguments, Strings{"0"});
    // 10 minutes are 600 seconds, or 120 steps of 5 seconds, and 120 is 78h.
    EXPECT_EQ(commandsSince(seen), (Strings{"EC/00/00", "E2/00/78"}));
    seen = f.firmware("zephyr")["commands"].size();
    auto sent = f.sendUnanswered(v::kStandbyImmediate, {}, v::kIsEcoManagementSupported);
    EXPECT_EQ(countOf(sent, "Command_StandbyImmediate_Result"), 0u);
    EXPECT_EQ(commandsSince(seen), (Strings{"EC/00/00"})); // only the probe's IDENTIFY
}

// Up to 20 minutes the code counts 5-second steps, 12 to the minute: 1 gives 12 and 20 gives 240.
// Above that it is 240 plus the whole half hours, but at least 241, so 21 and 29 give 241, 60
// gives 242 and 329 gives 250. From 330 minutes on no code fits and the timer is 0, as it is for 0
// minutes. The last case is larger than a signed 32-bit number can hold.
TEST(UsbFeaturesTest, StandbyTimerCodes)
{
    struct Case {
        uint32_t minutes;
        uint8_t code;
    } cases[] = {{0, 0},     {1, 12},    {5, 60},    {10, 120},  {20, 240},  {21, 241}, {29, 241},
                 {30, 241},  {60, 242},  {120, 244}, {329, 250}, {330, 0},   {4000000000u, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(standbyTimerCount(c.minutes), c.code) << c.minutes;
}

// The exact sectors and blocks, over a fake channel.
struct ChannelFixture : UsbFeatureFixture {
    usbtest::FakeSectorChannel channel;
    // These two go into byte 15 of the fake's answers, flags for group 10h and ecoStatus for group
    // 60h. The reply function reads them at each call, so a test can change them between two
    // exchanges.
    uint8_t flags = 0x52;
    uint8_t ecoStatus = 0x40;
    // Picks the sectors sent to the drive: requests that carry no data in and whose command block
    // starts with A1h, the 12-byte ATA PASS-THROUGH. The result is a copy, so a test must copy
    // dataOut out of it before the statement ends. Its at(0) throws if nothing was written.
    std::vector<usbtest::PassThroughRequest> writes()
    {
        std::vector<usbtest::PassThroughRequest> w;
        for (const auto& r : channel.requests)
            if (!r.dataIn && r.cdb[0] == 0xA1)
                w.push_back(r);
        return w;
    }
    ChannelFixture()
    {
        // Plays the bridge's side of an exchange. The function keeps a pointer to this fixture, so
        // the fixture must not be copied or moved.
        channel.reply = [this](const usbtest::PassThroughRequest& r) {
            // Carries the group from the write to the read that follows it. There is one per
            // thread, so both halves of an exchange must run on the same thread, as they do when a
            // test calls the features directly.
            static thread_local uint8_t lastGroup = 0;
            usbtest::PassThroughReply reply;
            if (!r.dataIn) {
                // Byte 10 of a command sector is its group. The write itself is answered with a
                // default reply.
                if (!r.dataOut.empty())
                    lastGroup = r.dataOut[10];
                return reply;
            }
            std::vector<uint8_t> answer = usbtest::answerSector(lastGroup);
            // Only the two status groups carry a value here; for every other group byte 15 is 0.
            answer[15] = lastGroup == 0x10 ? flags : lastGroup == 0x60 ? ecoStatus : 0;
            reply.data = answer;
            return reply;
        };
    }
};

// The features are called directly with the fake channel, on the test's own thread. No bus command
// is sent and the opener they were given is not used for these calls.
TEST(UsbFeaturesTest, SettingSectorsAreByteExact)
{
    ChannelFixture f;
    UsbTestOperator& op = f.build("combo-button");
    auto* eco = op.add<EcoManagementFeaturesV3>(f.opener);
    auto* buzzer = op.add<BuzzerFeaturesV1>(f.opener);
    // Byte 15 follows status. Byte 16 is the timer code and follows enable: F1h for 30 minutes,
    // 78h for 10, and 0 when eco is off. Byte 17 is 1 for on and FEh for off, but stays 0 when
    // status is false.
    struct Case {
        bool status, enable;
        uint32_t minutes;
        uint8_t b15, b16, b17;
    } cases[] = {{true, true, 30, 1, 0xF1, 1}, {true, false, 10, 1, 0, 0xFE}, {false, true, 10, 0, 0x78, 0}};
    for (const Case& c : cases) {
        // Without this, at(0) would give the first case's sector again in every later round.
        f.channel.requests.clear();
        EXPECT_TRUE(eco->applyEcoSettings(f.channel, c.status, c.enable, c.minutes));
        const std::vector<uint8_t> sector = f.writes().at(0).dataOut;
        EXPECT_EQ(sector[10], 0x61);
        EXPECT_EQ(sector[14], 3);
        EXPECT_EQ(sector[15], c.b15);
        EXPECT_EQ(sector[16], c.b16);
        EXPECT_EQ(sector[17], c.b17);
        // Nothing may be left over behind the three settings: the remaining 494 bytes of the
        // sector are all 0.
        EXPECT_EQ(std::count(sector.begin() + 18, sector.end(), 0), 512 - 18);
    }
    f.channel.requests.clear();
    eco->standbyNow(f.channel);
    EXPECT_EQ(f.writes().at(0).dataOut[15], 0x40);
    EXPECT_TRUE(eco->readStatus(f.channel));
    // The standby sector is still in the list, so the status request is the last one, not the
    // first.
    EXPECT_EQ(f.writes().back().dataOut[10], 0x60);

    f.channel.requests.clear();
    EXPECT_TRUE(buzzer->setBuzzer(f.channel, true));
    const std::vector<uint8_t> sector = f.writes().at(0).dataOut;
    EXPECT_EQ(sector[10], 0x80);
    EXPECT_EQ(sector[12], 1);
    EXPECT_EQ(sector[14], 1);
    EXPECT_EQ(sector[15], 1);
    EXPECT_EQ(f.writes().at(0).cdb[8], 0xA0); // the Combo form
    // 12h and 10h differ only in bit 02h, so that bit alone decides whether there is a buzzer.
    f.flags = 0x12;
    EXPECT_TRUE(buzzer->isBuzzerSupported(f.channel));
    f.flags = 0x10;
    EXPECT_FALSE(buzzer->isBuzzerSupported(f.channel));

    auto* v2 = op.add<EcoManagementFeaturesV2>(f.opener);
    f.channel.requests.clear();
    // This version takes the eco state from bit 20h of the group 10h flags: 30h has it and 10h
    // does not. The fake's ecoStatus stays at 40h throughout and makes no difference to it.
    f.flags = 0x30;
    EXPECT_TRUE(v2->readStatus(f.channel));
    EXPECT_EQ(f.writes().at(0).cdb[2], 0xC6); // the Usb3 form
    f.flags = 0x10;
    EXPECT_FALSE(v2->readStatus(f.channel));
}

// Timer values follow the standby codes: 60 minutes is 240 + 2 = 242, and the default 5 minutes is
// 5 * 12 = 60. In the first case eco is off, so the stored 30 minutes still end as 0.
TEST(UsbFeaturesTest, StartUpAppliesTheStoredSettingsOrTheDefaults)
{
    struct Case {
        std::string status, time, buzzer;
        const char* eco;
        int timer;
        const char* buzzerState;
    } cases[] = {
        {"0", "30", "0", "off", 0, "off"},
        {"1", "60", "1", "on", 242, "on"},
        {"", "", "", "on", 60, "on"}, // nothing stored: on, 5 minutes, buzzer on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        UsbFeatureFixture f;
        UsbTestOperator& op = f.build("combo-button");
        auto* identity = op.add<IdentificationFeaturesV6>(f.opener);
        op.add<EcoManagementFeaturesV3>(f.opener);
        op.add<BuzzerFeaturesV1>(f.opener);
        // Must come before the two start-up commands, since the settings are looked up under the
        // serial number that this identity gives.
        op.identifyBy(identity);
        // Change the drive first, so that the defaults show.
        f.ask(v::kEcoManagementStatus, {"0", "1"});
        f.ask(v::kBuzzerStatus, {"0"});
        // The launcher's values are put in place before the start-up commands are sent, because
        // those commands ask for them.
        f.launcher.ecoStatus = c.status;
        f.launcher.ecoTime = c.time;
        f.launcher.buzzer = c.buzzer;
        // The start-up command is followed by a name query that the identification feature
        // answers. Once that answer is in, the settings have been applied and the firmware state
        // can be read.
        auto sent = f.sendUnanswered(v::kInitEcoManagement, {}, v::kGetDeviceName);
        sent = f.sendUnanswered(v::kInitBuzzer, {}, v::kGetDeviceName);
        EXPECT_EQ(f.firmware("combo-button")["eco"], c.eco);
        EXPECT_EQ(f.firmware("combo-button")["standbyTimer"], c.timer);
        EXPECT_EQ(f.firmware("combo-button")["buzzer"], c.buzzerState);
        for (const Strings& keys : {f.launcher.ecoKeys(), f.launcher.buzzerKeys()}) {
            // An empty list would let the loop below pass without checking a single key.
            ASSERT_FALSE(keys.empty());
            for (const std::string& key : keys)
                EXPECT_EQ(key, "4C000001"); // the serial number, for both
        }
    }
}

TEST(UsbFeaturesTest, ComboIdentificationRenameAndItsNotification)
{
    UsbFeatureFixture f;
    f.build("combo-button", "NM104C000001").add<IdentificationFeaturesV6>(f.opener);
    fakes::Sent info = f.ask(v::kGetDeviceInfo);
    // The product and vendor numbers are sent in decimal: 4172 is 104Ch and 14940 is 3A5Ch. The
    // serial number comes from the drive and is not the operator's id, which is longer.
    EXPECT_EQ(info.arguments, (Strings{"4C000001", "USB", "Nemro k7 Tetra", "4172", "14940", f.pathOf("combo-button")}));
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{""});

    f.bus.clear();
    f.bus.deliver(f.id, v::kSetDeviceName, {"A name of twenty chr"});
    // Waits for the later of the two messages, so both are in the list when their order is
    // checked. ask() would not do here, as it returns a single message.
    ASSERT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == v::kDeviceNameChanged; }));
    std::vector<fakes::Sent> sent = f.bus.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, "Command_SetDeviceName_Result");
    // Here 1 means success and 0 failure, the reverse of the buzzer and eco commands.
    EXPECT_EQ(sent[0].arguments, Strings{"1"});
    EXPECT_EQ(sent[1].command, v::kDeviceNameChanged);
    EXPECT_EQ(sent[1].arguments, Strings{"NM104C000001"});
    // The name field holds 16 bytes, so the 20 characters sent are cut after "twenty".
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{"A name of twenty"});

    // The name lasts across a restart of the machine.
    f.op.reset();
    // The old machine is ended before the new one is made. The assignment alone would build the
    // second while the first still existed. The operator has gone already, so no feature is using
    // the drive meanwhile.
    f.machine.reset();
    f.machine = std::make_unique<nsh::test::TestMachine>();
    f.build("combo-button", "NM104C000001").add<IdentificationFeaturesV6>(f.opener);
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{"A name of twenty"});
    f.arm("combo-button", "unterminated-name");
    // A field without a terminating zero is read to its full 16 bytes and no further.
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{std::string(16, 'Z')});
    f.arm("combo-button", "status");
    EXPECT_EQ(f.ask(v::kSetDeviceName, {"x"}).arguments, Strings{"0"});

    EXPECT_EQ(f.ask(v::kGetDeviceSize).arguments, Strings{std::to_string(2000000000000ull)});
    EXPECT_EQ(f.ask(v::kGetDiskNumber).arguments, Strings{std::to_string(f.drive("combo-button")["diskNumber"].get<int>())});

    UsbFeatureFixture fw;
    fw.build("combo").add<IdentificationFeaturesV6>(fw.opener);
    EXPECT_EQ(fw.ask(v::kGetDeviceInfo).arguments,
              (Strings{"E0A01234", "FireWire", "Nemro Tough Triple", "4171", "14940", fw.pathOf("combo")}));

    UsbFeatureFixture closed;
    closed.build("combo-button").add<IdentificationFeaturesV6>(closed.closed);
    // Disk numbers start at 0, so a disk that cannot be opened is reported as -1. The size falls
    // back to 0, and the path is still given because it comes from the operator and not from the
    // disk.
    EXPECT_EQ(closed.ask(v::kGetDiskNumber).arguments, Strings{"-1"});
    EXPECT_EQ(closed.ask(v::kGetDeviceSize).arguments, Strings{"0"});
    EXPECT_EQ(closed.ask(v::kGetDeviceInfo).arguments, (Strings{"", "", "", "0", "0", closed.pathOf("combo-button")}));
}

TEST(UsbFeaturesTest, Usb3DeviceIdentificationByPathAndProductTable)
{
    UsbFeatureFixture f;
    f.build("usb3").add<IdentificationFeaturesV5>(f.opener);
    // The serial is the last segment of the disk's own instance identifier.
    EXPECT_EQ(f.ask(v::kGetDeviceInfo).arguments,
              (Strings{"NM1040000001&0", "USB", "USB3.0", "4160", "14940", f.pathOf("usb3")}));
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{"Nemro Lumen Mobile"});

    // A product the table does not list: empty names.
    f.op.reset();
    f.machine.reset();
    nsh::simulator::MachineDescription m;
    std::string error;
    // The second drive has the known vendor but a product number, 1043h, that the table does not
    // contain.
    ASSERT_TRUE(nsh::simulator::parseMachine(nlohmann::json::parse(R"({"drives": [
        {"name": "sys", "bus": "internal", "system": true, "media": {"partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "odd", "vendorId": "3A5C", "productId": "1043", "serial": "ODD1043", "firmware": "usb3",
         "media": {"partitions": [{"fileSystem": "NTFS"}]}}]})"), m, error)) << error;
    f.machine = std::make_unique<nsh::test::TestMachine>(m);
    f.build("odd").add<IdentificationFeaturesV5>(f.opener);
    // Only the product name is empty. Serial, bus, vendor and product number (1043h is 4163) do
    // not depend on the table.
    EXPECT_EQ(f.ask(v::kGetDeviceInfo).arguments, (Strings{"ODD1043&0", "USB", "", "4163", "14940", f.pathOf("odd")}));
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{""});
}

TEST(UsbFeaturesTest, ZephyrIdentificationFromTheBridgeLibrary)
{
    UsbFeatureFixture f;
    JMicronLibrary library;
    // Keeps what load() prints out of the test's output. The capture must be ended by
    // GetCapturedStdout() before another one can start.
    testing::internal::CaptureStdout();
    library.load(nsh::test::binaryFolder().parent_path() / "bin" / JMicronLibrary::kFileName);
    testing::internal::GetCapturedStdout();
    f.build("zephyr").add<IdentificationFeaturesV3>(f.opener, library);
    EXPECT_EQ(f.ask(v::kGetDeviceInfo).arguments,
              (Strings{"0123456789AB", "USB", "USB2.0", "4137", "14940", f.pathOf("zephyr")}));
    EXPECT_EQ(f.ask(v::kGetDeviceName).arguments, Strings{"Nemro Lumen Desktop"});

    UsbFeatureFixture none;
    JMicronLibrary absent;
    none.build("zephyr").add<IdentificationFeaturesV3>(none.opener, absent);
    // Without the library the serial, product name and both numbers are missing; only the bus name
    // and the path remain.
    EXPECT_EQ(none.ask(v::kGetDeviceInfo).arguments, (Strings{"", "USB", "", "0", "0", none.pathOf("zephyr")}));
}

} // namespace

namespace {

// Hands the features a disk that is the test's fake channel.
class ChannelOpener : public DeviceOpener {
public:
    // Keeps only a reference, so the channel must outlive the opener and the disks it hands out.
    explicit ChannelOpener(usbtest::FakeSectorChannel& channel) : m_channel(channel) {}
    // Each opening gets its own forwarder to the same channel. Closing the disk destroys just the
    // forwarder, and the requests of all openings gather in one list.
    std::unique_ptr<OpenedDevice> openDevice(const std::string&) override { return std::make_unique<Forward>(m_channel); }

private:
    struct Forward : OpenedDevice {
        explicit Forward(usbtest::FakeSectorChannel& c) : channel(c) {}
        bool control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                     uint32_t* error) override
        {
            return channel.control(code, in, inSize, out, outSize, returned, error);
        }
        usbtest::FakeSectorChannel& channel;
    };
    usbtest::FakeSectorChannel& m_channel;
};

TEST(UsbFeaturesTest, ComboNameSectorsAndIdentificationAnswers)
{
    UsbFeatureFixture f;
    usbtest::FakeSectorChannel channel;
    std::vector<uint8_t> answer = usbtest::answerSector(0x40);
    // The answer is captured by reference, so each change to its bytes below shows in the next
    // read. Writes get a default reply.
    channel.reply = [&answer](const usbtest::PassThroughRequest& r) {
        usbtest::PassThroughReply reply;
        if (r.dataIn)
            reply.data = answer;
        return reply;
    };
    ChannelOpener opener(channel);
    answer[16] = 0x7E;
    answer[17] = 0x52;
    // Bytes 19 and 20 are the product number, high byte first: 104Ch, the drive named "Nemro k7
    // Tetra".
    answer[19] = 0x10;
    answer[20] = 0x4C;
    std::memcpy(answer.data() + 21, "SER12345", 8);
    answer[29] = 0x85; // interface code 5, a name stored
    std::memcpy(answer.data() + 30, "abc", 3);
    auto* id = f.build("combo-button").add<IdentificationFeaturesV6>(opener);
    EXPECT_EQ(id->serialNumber(), "SER12345");
    EXPECT_EQ(id->interfaceName(), ""); // an unknown interface code leaves it empty
    EXPECT_EQ(id->productName(), "Nemro k7 Tetra");
    EXPECT_EQ(id->vendorId(), 0x3A5C);
    EXPECT_EQ(id->deviceName(), "abc");
    // Fills everything from the name to the end of the sector, so a reader that went past 16 bytes
    // would return a longer name.
    std::fill(answer.begin() + 30, answer.end(), 'Q');
    EXPECT_EQ(id->deviceName(), std::string(16, 'Q'));
    // The Q bytes are still in place, but without bit 80h no name counts as stored and the result
    // is empty.
    answer[29] = 0x05;
    EXPECT_EQ(id->deviceName(), "");

    struct Case {
        std::string name;
        std::string stored;
    } cases[] = {{"SIXTEEN-CHARS-OK", "SIXTEEN-CHARS-OK"}, {"A name of twenty chr", "A name of twenty"}, {"Ab", "Ab"}};
    for (const Case& c : cases) {
        channel.requests.clear();
        answer = usbtest::answerSector(0x40);
        // Byte 12 at 1 is the drive's confirmation. Without it setDeviceName() reports failure, as
        // the last check of this test shows.
        answer[12] = 1;
        EXPECT_TRUE(id->setDeviceName(c.name));
        const std::vector<uint8_t> sector = channel.requests.at(0).dataOut;
        EXPECT_EQ(sector[10], 0x40);
        EXPECT_EQ(sector[12], 1);
        EXPECT_EQ(sector[15], 0x80);
        // Compares the whole field with its padding: "Ab" must be followed by 14 zeros, while a
        // name of 16 characters fills the field and has no terminator.
        std::string field(sector.begin() + 16, sector.begin() + 32);
        EXPECT_EQ(field, c.stored + std::string(16 - c.stored.size(), '\0'));
        EXPECT_EQ(std::count(sector.begin() + 32, sector.end(), 0), 512 - 32);
    }
    answer[12] = 0; // the drive did not confirm
    EXPECT_FALSE(id->setDeviceName("x"));
}

} // namespace
