// The shipped service on the default machine, tried as a user and as an attacker would: a write
// transfer the USB bridge never took is a failed command, not the answer to the one before; a FIFO
// at the bridge library's name does not hold up the service.
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace kindstest;

class ReliabilitySystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machine.isReady());
        ASSERT_TRUE(service.isRunning());
        ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    }

    // Sends COMMAND to DEVICE; its answer line as received.
    std::string ask(const std::string& device, const std::string& command, const std::vector<std::string>& arguments)
    {
        const std::string prefix = "tester: " + command + "_Result";
        const size_t before = client.countStarting(prefix);
        client.request(device, command, arguments);
        if (!client.waitUntil([&] { return client.countStarting(prefix) > before; }))
            return "no answer";
        for (auto it = client.lines.rbegin(); it != client.lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return it->substr(prefix.size());
        return "no answer";
    }
    static std::string firmwareState(const std::string& drive, const std::string& key)
    {
        nlohmann::json state = driveStatus(drive)["firmwareState"];
        return state.contains(key) ? state[key].dump() : "missing";
    }
    static int armOnce(const std::string& drive, const std::string& hook)
    {
        return simulator({"fault", "--drive", drive, "--firmware", hook, "--times", "1"});
    }

    nsh::test::TempRoot root;
    RunningMachine machine{nsh::test::defaultMachineFile(), root.path()};
    ShippedService service;
    Client client;
};

TEST_F(ReliabilitySystemTest, AWriteTheUsbBridgeNeverTookFailsTheCommandInsteadOfReadingTheOneBefore)
{
    // The combo drive's name goes as one sector exchange (and nothing polls that drive): after a
    // rename the bridge holds an answer that fits the next rename.
    const std::string combo = "0030E0F4E0A01234";
    ASSERT_EQ(ask(combo, "Command_SetDeviceName", {"Office"}), " 1");
    ASSERT_EQ(firmwareState("combo", "name"), "\"Office\"");
    ASSERT_EQ(armOnce("combo", "write-fails"), 0);
    EXPECT_EQ(ask(combo, "Command_SetDeviceName", {"Garage"}), " 0");
    EXPECT_EQ(firmwareState("combo", "name"), "\"Office\"");
    // A write the bridge took and the drive refused still carries the new command.
    ASSERT_EQ(armOnce("combo", "write-refused"), 0);
    EXPECT_EQ(ask(combo, "Command_SetDeviceName", {"Garage"}), " 1");
    EXPECT_EQ(firmwareState("combo", "name"), "\"Garage\"");
}

// The service installed from a folder of the test's own, where a FIFO stands at the bridge
// library's name.
class FifoLibraryTest : public ::testing::Test {
protected:
    static fs::path prepared(const fs::path& folder)
    {
        fs::create_directories(folder);
        fs::copy_file(serviceFolder() / "nemro_sh_service", folder / "nemro_sh_service");
        EXPECT_EQ(::mkfifo((folder / "libJMUsbDll.so").c_str(), 0644), 0);
        return folder;
    }
    // A service held at the FIFO is let go when the test ends, so that it can be stopped.
    struct Release {
        fs::path fifo;
        ~Release()
        {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    };

    nsh::test::TempRoot root;
    RunningMachine machine{nsh::test::defaultMachineFile(), root.path()};
    fs::path folder = prepared(root.path() / "fifo-service");
    ShippedService service{folder};
    Release release{folder / "libJMUsbDll.so"};
};

TEST_F(FifoLibraryTest, TheServiceStartsServesAndStopsWithoutTheLibrary)
{
    ASSERT_TRUE(machine.isReady());
    ASSERT_TRUE(service.isRunning());
    Client client;
    ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    ASSERT_TRUE(client.barrier());
    // Without the library the zephyr drive is not recognised; the others are served.
    EXPECT_EQ(client.countOf("tester: Notification_DeviceAppeared NM1040000001 Usb3Device 4160"), 1u);
    EXPECT_EQ(client.countStarting("tester: Notification_DeviceAppeared 0123456789AB "), 0u);
    EXPECT_TRUE(service.stop());
}

} // namespace
