// Every firmware fault hook that `nsh_simulator fault --firmware` names, armed from the simulator's
// command line on the running machine, changes what the shipped service sees of the drive: the
// USB 3.0 bridge's through the command sector, the zephyr drive's through the bridge library's
// button reads, the k7's (the drive's and its bridge chip's) through the filter driver by the UPT
// method, and the chip's busy answer during the co-installer's deduction.
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <gtest/gtest.h>

namespace {

using namespace kindstest;
using nlohmann::json;

fs::path program(const std::string& name) { return nsh::test::binaryFolder().parent_path() / "bin" / name; }

// Arms HOOK for the drive's next TIMES commands, or for ever when TIMES is 0.
int arm(const std::string& drive, const std::string& hook, int times = 0)
{
    std::vector<std::string> arguments = {"fault", "--drive", drive, "--firmware", hook};
    if (times > 0)
        arguments.insert(arguments.end(), {"--times", std::to_string(times)});
    return simulator(arguments);
}

int disarmAll() { return simulator({"fault", "clear"}); }

json firmwareState(const std::string& drive) { return driveStatus(drive)["firmwareState"]; }

// The k7 drives of k7-usb-firewire.json; WITH_METHOD gives the machine the driver and the USB one
// the filter and UPT, as an installed package would have left them.
fs::path busesMachine(const fs::path& folder, bool withMethod)
{
    std::ifstream in(nsh::test::sourceFolder() / "simulator" / "machines" / "k7-usb-firewire.json");
    json machine = json::parse(in);
    if (withMethod)
        machine["installedDrivers"] = {"TELMUDRV_x64"};
    if (withMethod)
        for (json& drive : machine["drives"])
            if (drive["name"] == "k7-usb") {
                drive["deviceProperties"] = {{"UpperFilters", {"TELMUDRV_x64"}}};
                drive["deviceKeyValues"] = {{"TELMU_METHOD", {{"tag", "UPT"}}}};
            }
    fs::path file = folder / "buses.json";
    std::ofstream(file) << machine.dump(2);
    return file;
}

// The shipped service on a running machine, and a windowed program's side of the bus.
class ServedMachine {
public:
    explicit ServedMachine(const fs::path& machineFile) : machine(machineFile, nsh::paths::nshRoot().value_or("/tmp")) {}

    bool ready()
    {
        return machine.isReady() && service.isRunning() &&
               client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1");
    }

    std::string ask(const std::string& device, const std::string& command, const std::vector<std::string>& arguments = {})
    {
        return client.ask(device, command, arguments);
    }

    // The service's id of the drive whose disk path holds PATH_PART.
    std::string idOf(const std::string& pathPart)
    {
        client.request("Object_DeviceController", "Command_SendMePresentDevices");
        if (!client.barrier())
            return {};
        const std::string appeared = "tester: Notification_DeviceAppeared ";
        std::vector<std::string> ids;
        for (const std::string& line : client.lines)
            if (line.rfind(appeared, 0) == 0)
                ids.push_back(line.substr(appeared.size(), line.find(' ', appeared.size()) - appeared.size()));
        for (const std::string& id : ids)
            if (ask(id, "Command_GetDeviceInfo").find(pathPart) != std::string::npos)
                return id;
        return {};
    }

    RunningMachine machine;
    ShippedService service;
    Client client;
};

struct HookCase {
    const char* hook;
    const char* command;
    std::vector<std::string> arguments;
    const char* answer;    // the service's answer with the hook armed
    const char* nameAfter; // the name the drive holds afterwards
};

TEST(FirmwareHooksSystemTest, EachUsb3BridgeHookChangesTheCommandSectorTheServiceReads)
{
    nsh::test::TempRoot root;
    ServedMachine served(nsh::test::defaultMachineFile());
    ASSERT_TRUE(served.ready());
    // The combo drive (a USB 3.0 bridge of the combo form, without a button): nothing but these
    // requests reaches its bridge.
    const std::string combo = "0030E0F4E0A01234";
    const std::vector<std::string> rename = {"Office"};
    const HookCase cases[] = {
        {"signature", "Command_SetDeviceName", rename, " 0", "Office"},
        // The signature is compared without regard to case: the answer stands.
        {"lowercase-signature", "Command_SetDeviceName", rename, " 1", "Office"},
        {"lowercase-direction", "Command_SetDeviceName", rename, " 0", "Office"},
        {"status", "Command_SetDeviceName", rename, " 0", "Office"},
        {"reserved", "Command_SetDeviceName", rename, " 0", "Office"},
        {"group", "Command_SetDeviceName", rename, " 0", "Office"},
        // The bridge took the sector and the drive refused the log write: the answer read after it
        // is this command's own.
        {"write-refused", "Command_SetDeviceName", rename, " 1", "Office"},
        {"write-fails", "Command_SetDeviceName", rename, " 0", "Base"},
        {"read-fails", "Command_SetDeviceName", rename, " 0", "Office"},
        {"short-read", "Command_SetDeviceName", rename, " 0", "Office"},
        {"timeout", "Command_SetDeviceName", rename, " 0", "Base"},
        {"read-timeout", "Command_SetDeviceName", rename, " 0", "Office"},
        {"unterminated-name", "Command_GetDeviceName", {}, " ZZZZZZZZZZZZZZZZ", "Base"},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.hook);
        ASSERT_EQ(served.ask(combo, "Command_SetDeviceName", {"Base"}), " 1");
        ASSERT_EQ(served.ask(combo, c.command, c.arguments), c.command == std::string("Command_GetDeviceName") ? " Base" : " 1");
        ASSERT_EQ(served.ask(combo, "Command_SetDeviceName", {"Base"}), " 1");
        ASSERT_EQ(arm("combo", c.hook, 1), 0);
        EXPECT_EQ(served.ask(combo, c.command, c.arguments), c.answer);
        const json state = firmwareState("combo");
        EXPECT_EQ(state["faults"], json::array()) << "the command took the hook";
        EXPECT_EQ(state["name"], c.nameAfter);
    }
}

TEST(FirmwareHooksSystemTest, EachZephyrHookLosesAPressTheServiceWouldHaveSeen)
{
    nsh::test::TempRoot root;
    ServedMachine served(nsh::test::defaultMachineFile());
    ASSERT_TRUE(served.ready());
    auto clicks = [] {
        size_t count = 0;
        for (const LauncherRun& run : launcherRuns())
            count += run.words.rfind("ExecuteForEvent|0123456789AB|Event_ButtonClicked|", 0) == 0;
        return count;
    };
    for (const char* hook : {"timeout", "error", "button-odd"}) {
        SCOPED_TRACE(hook);
        const size_t before = clicks();
        // Every button read of the press meets the hook: the press is not seen. The press verb
        // returns at once and the button stays held for its hold, so the hook is cleared only once
        // the button is up again; a read after an earlier clear would see the rest of the press.
        ASSERT_EQ(arm("zephyr", hook), 0);
        ASSERT_EQ(simulator({"press", "zephyr", "--hold", "0.9"}), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        ASSERT_EQ(disarmAll(), 0);
        // The same press without it is; it is also the barrier that the first one was heard of.
        // The poll may still be waiting out the hook's last failed read, so a press that falls
        // wholly into that wait is pressed again; but only once the launcher run of a press that
        // was seen would surely have come, even on a loaded machine, or both would count.
        bool seen = false;
        for (int press = 0; press < 4 && !seen; ++press) {
            ASSERT_EQ(simulator({"press", "zephyr", "--hold", "0.9"}), 0);
            seen = nsh::test::waitFor([&] { return clicks() > before; }, std::chrono::seconds(15));
        }
        ASSERT_TRUE(seen);
        EXPECT_EQ(clicks(), before + 1);
    }
}

TEST(FirmwareHooksSystemTest, EachK7AndChipHookChangesTheAnswerThroughTheFilterByUpt)
{
    nsh::test::TempRoot root;
    ServedMachine served(busesMachine(root.path(), true));
    ASSERT_TRUE(served.ready());
    const std::string k7 = served.idOf("USBSTOR#DISK&VEN_NEMRO&PROD_K7_ENTERPRISE");
    ASSERT_FALSE(k7.empty()) << ::testing::PrintToString(served.client.lines) << driveStatus("k7-usb").dump();
    ASSERT_EQ(served.ask(k7, "Command_AddUser", {"Admin", "admin-pw", "1", "0", ""}), " 1");
    const std::vector<std::string> rename = {"Office"};
    const HookCase cases[] = {
        {"status", "Command_SetDeviceName", rename, " 0", "Base"},
        {"status-8", "Command_SetDeviceName", rename, " 0", "Base"},
        {"status-9", "Command_SetDeviceName", rename, " 0", "Base"},
        {"status-A", "Command_SetDeviceName", rename, " 0", "Base"},
        {"status-B", "Command_SetDeviceName", rename, " 0", "Base"},
        {"status-C", "Command_SetDeviceName", rename, " 0", "Base"},
        // The drive did the work, then answered a failure.
        {"after-status", "Command_SetDeviceName", rename, " 0", "Office"},
        // The user list without its payload: no users.
        {"short", "Command_GetUsers", {}, "", "Base"},
        {"chip-busy", "Command_SetDeviceName", rename, " 0", "Office"},
        {"chip-redo-8", "Command_SetDeviceName", rename, " 0", "Office"},
        {"chip-redo-9", "Command_SetDeviceName", rename, " 0", "Office"},
        {"chip-redo-B", "Command_SetDeviceName", rename, " 0", "Office"},
        {"chip-redo-C", "Command_SetDeviceName", rename, " 0", "Office"},
        // The answer of a command with payload comes back in the sense data, without the block's
        // signature and length: these two show on a command that reads its answer block.
        {"chip-bad-signature", "Command_GetUsers", {}, "", "Base"},
        {"chip-oversize", "Command_GetUsers", {}, "", "Base"},
        // The bridge fails the vendor command: sent again, and again, then failed.
        {"chip-transfer-error", "Command_SetDeviceName", rename, " 0", "Base"},
        // A command with payload is answered in the sense data; none came back.
        {"chip-no-sense", "Command_SetDeviceName", rename, " 0", "Office"},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.hook);
        ASSERT_EQ(served.ask(k7, "Command_SetDeviceName", {"Base"}), " 1");
        ASSERT_EQ(served.ask(k7, c.command, c.arguments), " 1");
        ASSERT_EQ(served.ask(k7, "Command_SetDeviceName", {"Base"}), " 1");
        // Armed for ever, so that the button polls in between cannot use it up.
        ASSERT_EQ(arm("k7-usb", c.hook), 0);
        EXPECT_EQ(served.ask(k7, c.command, c.arguments), c.answer);
        ASSERT_EQ(disarmAll(), 0);
        EXPECT_EQ(firmwareState("k7-usb")["name"], c.nameAfter);
    }
    EXPECT_EQ(served.ask(k7, "Command_GetUsers"), " 1");
}

TEST(FirmwareHooksSystemTest, ABusyChipMakesTheDeductionFindNoMethodUntilItAnswersAgain)
{
    nsh::test::TempRoot root;
    RunningMachine machine(busesMachine(root.path(), false), root.path());
    ASSERT_TRUE(machine.isReady());
    const fs::path package = root.path() / "package";
    fs::create_directories(package);
    for (const char* file : {"libTELMUCIN.so", "libTELMUDRV.so", "TELMUDRV.inf"})
        fs::copy_file(program(file), package / file);
    const fs::path installer = program("telmu_package_installer");
    const std::string library = (package / "libTELMUCIN.so").string();
    auto method = [](const std::string& drive) {
        const json key = driveStatus(drive)["deviceProperties"]["deviceKey"];
        return key.contains("TELMU_METHOD") ? key["TELMU_METHOD"]["value"] : json();
    };

    ASSERT_EQ(arm("k7-usb", "chip-busy"), 0);
    ASSERT_EQ(run(installer, {"--library", library, "install"}), 0);
    EXPECT_TRUE(method("k7-usb").is_null()) << driveStatus("k7-usb").dump();
    EXPECT_EQ(method("k7-firewire"), json(0x00545046)); // "FPT"

    ASSERT_EQ(disarmAll(), 0);
    ASSERT_EQ(run(installer, {"--library", library, "DeviceGrab"}), 0);
    EXPECT_EQ(method("k7-usb"), json(0x00545055)); // "UPT"
}

} // namespace
