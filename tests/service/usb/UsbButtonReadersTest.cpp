// The USB drives' button reads against the default machine: the zephyr drive through the stand-in
// bridge library, the combo drive with a button through group 20h; every failed read is "not held".
#include "service/MachineDevices.h"
#include "service/comms/JMicronLibrary.h"
#include "service/features/UsbButtonReaders.h"
#include "service/usb/MachineDrives.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

class UsbButtonReadersTest : public ::testing::Test {
protected:
    std::string pathOf(const std::string& name) { return usbtest::diskPathOf(machine.machine(), name, true); }
    void press(const std::string& name)
    {
        std::string error;
        ASSERT_TRUE(machine.machine().press(name, 30, error)) << error;
    }
    void arm(const std::string& drive, const std::string& hook) { usbtest::armFirmwareFault(machine.machine(), drive, hook); }
    JMicronLibrary& standIn()
    {
        testing::internal::CaptureStdout();
        library.load(nsh::test::binaryFolder().parent_path() / "bin" / JMicronLibrary::kFileName);
        testing::internal::GetCapturedStdout();
        return library;
    }

    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
    MachineDeviceOpener opener;
    JMicronLibrary library;
};

TEST_F(UsbButtonReadersTest, ZephyrButtonThroughTheBridgeLibrary)
{
    ZephyrButtonReader reader(standIn(), pathOf("zephyr"), "0123456789AB");
    EXPECT_FALSE(reader.readButton());
    ASSERT_EQ(reader.driveLetters().size(), 1u);
    press("zephyr");
    EXPECT_TRUE(reader.readButton());
    for (const char* hook : {"button-odd", "error", "timeout"}) {
        arm("zephyr", hook);
        EXPECT_FALSE(reader.readButton()) << hook;
    }
    EXPECT_TRUE(reader.readButton());

    // Another bridge serial finds no letter, and never reads as held.
    ZephyrButtonReader stranger(library, pathOf("zephyr"), "0123456789AC");
    EXPECT_FALSE(stranger.readButton());
    EXPECT_TRUE(stranger.driveLetters().empty());
    // Without the library: not held.
    JMicronLibrary absent;
    ZephyrButtonReader unloaded(absent, pathOf("zephyr"), "0123456789AB");
    EXPECT_FALSE(unloaded.readButton());
}

TEST_F(UsbButtonReadersTest, ComboButtonThroughGroup20h)
{
    std::string path = pathOf("combo-button");
    EXPECT_FALSE(readComboButton(opener, path));
    press("combo-button");
    EXPECT_TRUE(readComboButton(opener, path));
    // A failed, short or spoilt answer is a released button, never a held one.
    for (const char* hook : {"read-fails", "short-read", "read-timeout", "status", "group"}) {
        arm("combo-button", hook);
        EXPECT_FALSE(readComboButton(opener, path)) << hook;
    }
    EXPECT_TRUE(readComboButton(opener, path));
    EXPECT_FALSE(readComboButton(opener, "\\\\?\\USBSTOR#NO#SUCH#DISK"));
}

} // namespace
