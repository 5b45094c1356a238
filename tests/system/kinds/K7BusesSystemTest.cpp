// A k7 on USB and a k7 on FireWire (the machine file k7-usb-firewire.json): the driver package's
// own installer installs the package, its co-installer finds UPT for the USB drive and FPT for the
// FireWire one through the filter driver and writes them with the filter, and the shipped service
// then serves both drives through the filter: identity, users, lock and unlock, the name, each
// exchange carried by the vendor SCSI command the two methods use.
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <gtest/gtest.h>

namespace {

using namespace kindstest;
using nlohmann::json;

fs::path busesMachineFile() { return nsh::test::sourceFolder() / "simulator" / "machines" / "k7-usb-firewire.json"; }

fs::path program(const std::string& name) { return nsh::test::binaryFolder().parent_path() / "bin" / name; }

// The method tag as the device key holds it: three letters, little-endian.
uint32_t tagOf(const char* letters) { return uint32_t(letters[0]) | uint32_t(letters[1]) << 8 | uint32_t(letters[2]) << 16; }

int heardBy(const std::string& drive, const std::string& transport)
{
    json received = driveStatus(drive)["firmwareState"]["chip"]["received"];
    return received.is_object() ? received.value(transport, 0) : 0;
}

struct BusK7 {
    const char* drive;
    const char* method;
    const char* interface; // the service's name of the drive's connection
    const char* pathStart; // the start of its disk's interface path
    const char* model;     // the drive's own model text, as its identity answer has it
};
const BusK7 kDrives[] = {
    {"k7-usb", "UPT", "usb", "\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_K7_ENTERPRISE", "k7 Enterpr"},
    {"k7-firewire", "FPT", "firewire", "\\\\?\\SBP2#NEMRO&K7_ENTERPRISE", "NEMRO K7_ENTERPR"},
};

class K7BusesSystemTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.isReady()); }

    // The driver package as it is shipped, installed by its own installer.
    int installPackage()
    {
        const fs::path package = root.path() / "package";
        fs::create_directories(package);
        for (const char* file : {"libTELMUCIN.so", "libTELMUDRV.so", "TELMUDRV.inf"})
            fs::copy_file(program(file), package / file);
        return run(program("telmu_package_installer"), {"--library", (package / "libTELMUCIN.so").string(), "install"});
    }

    std::string setupTrace() const
    {
        std::ifstream in(nsh::paths::machineDirectory() / "setup-trace.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    nsh::test::TempRoot root;
    RunningMachine machine{busesMachineFile(), root.path()};
};

TEST_F(K7BusesSystemTest, TheCoInstallerFindsUptAndFptAndTheServiceServesBothThroughTheFilter)
{
    ASSERT_EQ(installPackage(), 0) << setupTrace();
    // The machine's device installer takes the disks one after another, after the package's
    // install has returned; the other maker's disk comes last and its deduction takes a while.
    const char* foreignOutcome = "TELMU tmcin_deduce_method no method worked";
    nsh::test::waitFor([&] { return setupTrace().find(foreignOutcome) != std::string::npos; });
    const std::string trace = setupTrace();
    for (const BusK7& k7 : kDrives) {
        SCOPED_TRACE(k7.drive);
        const json drive = driveStatus(k7.drive);
        const json& device = drive["deviceProperties"];
        EXPECT_EQ(device["deviceKey"]["TELMU_METHOD"]["value"], tagOf(k7.method)) << trace;
        EXPECT_EQ(device["deviceKey"]["TELMU_PREFIX"]["value"], "eSATA-2");
        EXPECT_EQ(device["properties"]["UpperFilters"]["value"], json::array({"TELMUDRV_x64"}));
        EXPECT_EQ(device["properties"]["FriendlyName"]["value"], std::string("tmSATA eSATA Bridge (TMC Chip) [") + k7.method + "]");
        EXPECT_EQ(drive["stack"], json::array({"TELMUDRV", "disk", "port"}));
        // Only the controller's method was tried, and it won at once.
        EXPECT_NE(trace.find(std::string("TELMU tmcin_deduce_method( ") + k7.method + " ) [eSATA Bridge] (TMC Chip)  TMC234-1"),
                  std::string::npos)
            << trace;
    }
    // The other maker's USB disk is tried by UPT too, found without a method and left alone; its
    // open through the filter's path never waits for a path that does not come.
    EXPECT_EQ(trace.find("tmcin_deduce_method CreateFile("), std::string::npos) << trace;
    EXPECT_NE(trace.find(foreignOutcome), std::string::npos) << trace;
    EXPECT_FALSE(driveStatus("foreign")["deviceProperties"]["deviceKey"].contains("TELMU_METHOD"));

    ShippedService service;
    ASSERT_TRUE(service.isRunning());
    Client client;
    ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    ASSERT_TRUE(client.barrier());
    std::vector<std::string> ids;
    const std::string appeared = "tester: Notification_DeviceAppeared ";
    for (const std::string& line : client.lines)
        if (line.rfind(appeared, 0) == 0)
            ids.push_back(line.substr(appeared.size(), line.find(' ', appeared.size()) - appeared.size()));
    ASSERT_EQ(ids.size(), 2u) << ::testing::PrintToString(client.lines);

    for (const BusK7& k7 : kDrives) {
        SCOPED_TRACE(k7.drive);
        // The service's id of this drive: the one whose disk path is this bus's.
        std::string id, info;
        for (const std::string& candidate : ids) {
            info = client.ask(candidate, "Command_GetDeviceInfo");
            if (info.find(k7.pathStart) != std::string::npos) {
                id = candidate;
                break;
            }
        }
        ASSERT_FALSE(id.empty()) << info;
        EXPECT_EQ(info.rfind(" " + id + " " + k7.interface + " " + k7.model + " ", 0), 0u) << info;
        EXPECT_EQ(client.ask(id, "Command_GetDeviceFeatures"), " k7Entreprise IdentificationFeatures ButtonFeatures "
                                                                 "RAIDModeFeature LockFeatures UserFeatures");

        const int before = heardBy(k7.drive, "vendor SCSI command");
        EXPECT_EQ(client.ask(id, "Command_AddUser", {"Admin", "admin-pw", "1", "0", ""}), " 1");
        EXPECT_EQ(client.ask(id, "Command_GetUsers"), " 1");
        client.request(id, "GetUsersInfo", {"1"});
        EXPECT_TRUE(client.waitFor("tester: GetUserInfo_Result 1 1 Admin"));
        EXPECT_EQ(client.ask(id, "Command_Lock"), " 1");
        EXPECT_EQ(client.ask(id, "Command_GetLockStatus"), " 1");
        EXPECT_EQ(driveStatus(k7.drive)["firmwareState"]["lockState"], "locked");
        EXPECT_EQ(client.ask(id, "Command_Unlock", {"1", "not-it"}), " 0");
        EXPECT_EQ(client.ask(id, "Command_Unlock", {"1", "admin-pw"}), " 1");
        EXPECT_EQ(client.ask(id, "Command_GetLockStatus"), " 0");
        EXPECT_EQ(client.ask(id, "Command_SetDeviceName", {"Office"}), " 1");
        EXPECT_EQ(client.ask(id, "Command_GetDeviceName"), " Office");
        EXPECT_EQ(driveStatus(k7.drive)["firmwareState"]["name"], "Office");
        // Every exchange reached the chip by the vendor command, none by a SMART or verify path.
        EXPECT_GT(heardBy(k7.drive, "vendor SCSI command"), before);
        json received = driveStatus(k7.drive)["firmwareState"]["chip"]["received"];
        EXPECT_EQ(received.size(), 1u) << received.dump();
        client.lines.clear();
    }
}

} // namespace
