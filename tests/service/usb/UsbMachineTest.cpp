// The command sector against the default machine's USB 3.0 drives through device access: each
// family answers in its own form, the probes find each kind, and the bridge's fault hooks show
// what the exchange does with a refused write, a failed, short or late read.
#include "service/MachineDevices.h"
#include "service/comms/CommandSector.h"
#include "service/usb/MachineDrives.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The machine serves the drives and the opener reaches them by path, so the exchanges here pass
// through real device access and not a fake channel.
class UsbMachineTest : public ::testing::Test {
protected:
    std::unique_ptr<OpenedDevice> open(const std::string& name)
    {
        return opener.openDevice(usbtest::diskPathOf(machine.machine(), name));
    }

    // In these tests an armed hook spoils one exchange; the next one finds the bridge working
    // again.
    void arm(const std::string& drive, const std::string& hook) { usbtest::armFirmwareFault(machine.machine(), drive, hook); }

    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
    MachineDeviceOpener opener;
};

TEST_F(UsbMachineTest, TheProbesFindEachKindOfTheDefaultMachine)
{
    // A drive matches one probe at the most. The second argument of the V6 probe asks for the
    // drive with or without a button, so exactly one of its two calls accepts a combo drive.
    // Zephyr and foreign drives must be turned down by all three.
    struct Case {
        const char* drive;
        bool v5, v6NoButton, v6Button;
    } cases[] = {
        {"usb3", true, false, false},
        {"combo", false, true, false},
        {"combo-button", false, false, true},
        {"zephyr", false, false, false},
        {"foreign", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        std::unique_ptr<OpenedDevice> disk = open(c.drive);
        ASSERT_TRUE(disk);
        EXPECT_EQ(matchesBridgeFlagsV5(*disk, false), c.v5);
        EXPECT_EQ(matchesBridgeFlagsV6(*disk, false), c.v6NoButton);
        EXPECT_EQ(matchesBridgeFlagsV6(*disk, true), c.v6Button);
    }
}

TEST_F(UsbMachineTest, ARefusedWriteStillGivesTheNewAnswer)
{
    std::unique_ptr<OpenedDevice> disk = open("combo-button");
    // Leaves an answer of another group waiting. The refused request then asks for EcoStatus, so a
    // good result can only be the answer to that request and not the one left here.
    ASSERT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, CommandSector::request(CommandGroup::Status)));
    arm("combo-button", "write-refused");
    std::optional<CommandSector> answer =
        exchangeCommandSector(*disk, CdbForm::Combo, CommandSector::request(CommandGroup::EcoStatus));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[CommandSector::kStatusFlags], 0x40);
}

TEST_F(UsbMachineTest, FailedShortOrLateReadsFailTheExchangeWhileAnOlderAnswerWaits)
{
    std::unique_ptr<OpenedDevice> disk = open("combo-button");
    const CommandSector status = CommandSector::request(CommandGroup::Status);
    for (const char* hook : {"read-fails", "short-read", "read-timeout", "status", "reserved", "group", "signature"}) {
        SCOPED_TRACE(hook);
        // With a valid answer of the same group in place, a broken read cannot pass by falling
        // back on the old one unnoticed.
        ASSERT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, status)); // an answer of this group waits
        arm("combo-button", hook);
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(exchangeCommandSector(*disk, CdbForm::Combo, status));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)); // two transfers of 2 s
        // The failure must not stick: the same open disk serves the next request.
        EXPECT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, status));
    }
    arm("combo-button", "lowercase-signature");
    // The letters of the signature may come in either case.
    EXPECT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, status));
}

TEST_F(UsbMachineTest, AWriteTheBridgeNeverTookFailsTheExchangeThoughAnAnswerOfItsGroupWaits)
{
    std::unique_ptr<OpenedDevice> disk = open("combo-button");
    // A write that outlives its time, or whose sector the bridge did not take, leaves the answer
    // to the command before: of the same group, it would pass every check of the answer.
    for (const char* hook : {"timeout", "write-fails"}) {
        // Byte 14 is 1 for the single setting byte at 15, which stays 0 and so switches the buzzer
        // off.
        CommandSector buzzerOff = CommandSector::request(CommandGroup::Buzzer, 1);
        buzzerOff[14] = 1;
        CommandSector ecoTimer = CommandSector::request(CommandGroup::EcoSettings);
        ecoTimer[14] = 3;
        // Twelve steps of 5 seconds, a timer of one minute.
        ecoTimer[16] = 12;
        CommandSector rename = CommandSector::request(CommandGroup::Identification, 1);
        rename[15] = 0x80;
        rename.setText(16, 16, "Office");
        // Each request is sent first without a fault, so the waiting answer belongs to its own
        // group. The exchange must then fail because of the write, as the answer alone gives no
        // sign that it is old. The third call shows that the bridge has recovered.
        for (const CommandSector& request : {CommandSector::request(CommandGroup::Status), buzzerOff, ecoTimer, rename}) {
            SCOPED_TRACE(std::string(hook) + " group " + std::to_string(int(request.group())));
            ASSERT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, request));
            arm("combo-button", hook);
            EXPECT_FALSE(exchangeCommandSector(*disk, CdbForm::Combo, request));
            EXPECT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, request));
        }
    }
}

} // namespace

namespace {

TEST_F(UsbMachineTest, StatusShowsEachUsbDrivesFirmwareState)
{
    std::unique_ptr<OpenedDevice> disk = open("combo-button");
    CommandSector rename = CommandSector::request(CommandGroup::Identification, 1);
    // Byte 15 at 80h marks the sector as a rename, and the name goes into the 16 bytes from 16 on.
    rename[15] = 0x80;
    rename.setText(16, 16, "Office");
    ASSERT_TRUE(exchangeCommandSector(*disk, CdbForm::Combo, rename));
    // Taken after the rename, as the returned status is a snapshot and would not show a later
    // change.
    nlohmann::json status = machine.machine().status();
    for (const auto& d : status["drives"]) {
        std::string name = d["name"];
        // Other drives, such as the internal and foreign ones, are not held to these keys.
        if (name != "zephyr" && name != "combo" && name != "combo-button" && name != "usb3")
            continue;
        SCOPED_TRACE(name);
        const nlohmann::json& state = d["firmwareState"];
        for (const char* key : {"name", "standbyTimer", "eco", "buzzer", "button"})
            EXPECT_TRUE(state.contains(key)) << key;
        if (name == "combo-button") {
            EXPECT_EQ(state["name"], "Office");
        }
    }
}

} // namespace
