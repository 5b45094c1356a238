// The shipped service on the default machine serves its drive kinds end to end: the drives
// announced with their kinds, ids and product ids, and none of the others; each kind's features;
// the arrival trace; presses reaching the launcher with each kind's words; the combo drive's stored
// standby; unplug and plug of each kind; the product-id file.
#include "system/kinds/ShippedService.h"

#include "common/device/DeviceEnumeration.h"
#include "common/device/NarrowText.h"
#include "platform/device/DiskAdministration.h"
#include "simulator/TestMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace {

using namespace kindstest;

const char* const kK7 = "97341094210FFD1C";
const std::vector<std::string> kAppeared = {
    std::string(kK7) + " k7Entreprise 4192",
    "0123456789AB zephyrMeld 4137",
    "0030E0F4E0A01234 Usb3ComboDevice 4171",
    "NM104C000001 Usb3ComboDeviceWithButton 4172",
    "NM1040000001 Usb3Device 4160",
};

struct Kind {
    const char* drive; // the machine's name
    const char* id;
    const char* features; // the answer to "Command_GetDeviceFeatures"
};
const Kind kKinds[] = {
    {"k7", kK7, "k7Entreprise IdentificationFeatures ButtonFeatures RAIDModeFeature LockFeatures UserFeatures"},
    {"zephyr", "0123456789AB", "zephyrMeld ButtonFeatures IdentificationFeatures EcoManagementFeatures"},
    {"combo", "0030E0F4E0A01234", "Usb3ComboDevice IdentificationFeatures EcoManagementFeatures"},
    {"combo-button", "NM104C000001",
     "Usb3ComboDeviceWithButton IdentificationFeatures EcoManagementFeatures BuzzerFeatures ButtonFeatures"},
    {"usb3", "NM1040000001", "Usb3Device IdentificationFeatures EcoManagementFeatures"},
};

std::string diskNumberText(const std::string& drive)
{
    nlohmann::json d = driveStatus(drive);
    return d.contains("diskNumber") && d["diskNumber"].is_number() ? std::to_string(d["diskNumber"].get<int>()) : "?";
}

// How often the drive's firmware answered a read of its button, as the machine counts it.
uint64_t buttonReads(const std::string& drive)
{
    const nlohmann::json button = driveStatus(drive)["button"];
    return button.is_object() ? button.value("reads", uint64_t{0}) : 0;
}

// The service polls the drive's button: it reads it once as it serves the drive, then on its poll
// timer. Two reads seen from now on are one of the timer's at least, so a press made after this
// is polled while it is held.
bool servicePollsTheButtonOf(const std::string& drive)
{
    const uint64_t before = buttonReads(drive);
    return nsh::test::waitFor([&] { return buttonReads(drive) >= before + 2; });
}

std::vector<std::string> traceLines()
{
    std::ifstream in(nsh::paths::serviceDataDirectory() / "deviceAppeared.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> launcherWords()
{
    std::vector<std::string> words;
    for (const LauncherRun& r : launcherRuns())
        words.push_back(r.words);
    return words;
}

// The launcher runs that began with WORD.
std::vector<std::string> launcherWordsOf(const std::string& word)
{
    std::vector<std::string> found;
    for (const std::string& w : launcherWords())
        if (w.rfind(word + "|", 0) == 0)
            found.push_back(w);
    return found;
}

// The default machine with EDIT made to its zephyr drive, as a machine file in the test's root.
fs::path zephyrChangedMachine(const nsh::test::TempRoot& root, const std::function<void(nlohmann::json&)>& edit)
{
    std::ifstream in(nsh::test::defaultMachineFile());
    nlohmann::json description = nlohmann::json::parse(in);
    for (auto& d : description["drives"])
        if (d["name"] == "zephyr")
            edit(d);
    fs::path machineFile = root.path() / "machine-changed.json";
    std::ofstream(machineFile) << description.dump(2);
    return machineFile;
}

class DriveKindsSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machine.isReady());
        ASSERT_TRUE(service.isRunning());
        ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    }

    nsh::test::TempRoot root;
    RunningMachine machine{nsh::test::defaultMachineFile(), root.path()};
    ShippedService service;
    Client client;
};

TEST_F(DriveKindsSystemTest, TheServedDrivesAreAnnouncedWithTheirKindsAndFeaturesAndNoOther)
{
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    ASSERT_TRUE(client.barrier());
    for (const std::string& drive : kAppeared)
        EXPECT_EQ(client.countOf("tester: Notification_DeviceAppeared " + drive), 1u) << drive;
    // The system disk, the floppy, the foreign USB disk and its HID interface are not announced.
    EXPECT_EQ(client.countStarting("tester: Notification_DeviceAppeared "), kAppeared.size());

    for (const Kind& kind : kKinds) {
        client.request(kind.id, "Command_GetDeviceFeatures");
        EXPECT_TRUE(client.waitFor(std::string("tester: Command_GetDeviceFeatures_Result ") + kind.features))
            << kind.drive;
    }

    // The HID interface is offered last at start-up: the k7 check finds no identifiers behind it,
    // the zephyr check refuses its vendor, and the USB 3.0 checks look no further than its path but
    // for the combo with a button, whose probe it fails without a trace line.
    std::vector<std::string> trace = traceLines();
    ASSERT_EQ(trace.size(), 4u) << ::testing::PrintToString(trace);
    EXPECT_EQ(trace[0], "device is new");
    EXPECT_EQ(trace[1].rfind("Checking if device is a K7Enterprise \\\\?\\HID#VID_1234&PID_5678", 0), 0u) << trace[1];
    EXPECT_NE(trace[1].find(" ( pid : -1 vid : -1 )"), std::string::npos) << trace[1];
    EXPECT_EQ(trace[2].rfind("Checking if device is a JMicron device \\\\?\\HID#", 0), 0u) << trace[2];
    EXPECT_EQ(trace[3], " this is not a Nemro device");
}

TEST_F(DriveKindsSystemTest, EachKindGoesAndComesBackAndAnswersAgain)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.drive);
        ASSERT_EQ(simulator({"unplug", kind.drive}), 0);
        ASSERT_TRUE(client.waitFor(std::string("notified: Notification_DeviceDisappeared ") + kind.id));
        ASSERT_EQ(simulator({"plug", kind.drive}), 0);
        ASSERT_TRUE(client.waitUntil([&] {
            return client.countStarting(std::string("notified: Notification_DeviceAppeared ") + kind.id + " ") == 1;
        }));
        client.request(kind.id, "Command_GetDeviceFeatures");
        EXPECT_TRUE(client.waitFor(std::string("tester: Command_GetDeviceFeatures_Result ") + kind.features, 1));
        client.lines.clear();
    }

    // A served drive's arrival: the checks of the factories before it, then its own, then the
    // build and the button-off list.
    std::vector<std::string> trace = traceLines();
    ASSERT_GE(trace.size(), 4u) << ::testing::PrintToString(trace);
    EXPECT_EQ(trace.front(), "device is new");
    EXPECT_EQ(trace[trace.size() - 3].rfind("device appeared with devicePath\\\\?\\USBSTOR#", 0), 0u)
        << ::testing::PrintToString(trace);
    EXPECT_EQ(trace[trace.size() - 2], "device operator build");
    EXPECT_EQ(trace.back(), "device has NOT been found in deactivated list");
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        trace[trace.size() - 3].substr(std::string("device appeared with devicePath").size()).insert(
                            0, "Checking if device is a USB3 device ") +
                            " ( pid : 4160 vid : 14940 )"),
              trace.end())
        << ::testing::PrintToString(trace);

    // A foreign disk is refused by every kind, each refusal traced, and never announced.
    ASSERT_EQ(simulator({"unplug", "foreign"}), 0);
    ASSERT_EQ(simulator({"plug", "foreign"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] {
        std::vector<std::string> t = traceLines();
        return t.size() == 11 && t[1].find("PROD_FLASH_DISK") != std::string::npos;
    })) << ::testing::PrintToString(traceLines());
    trace = traceLines();
    const std::string path = trace[1].substr(std::string("Checking if device is a K7Enterprise ").size(),
                                             trace[1].find(" ( pid") - std::string("Checking if device is a K7Enterprise ").size());
    // The identifiers as the device enumeration reads them for the disk's parent.
    uint32_t productId = 0, vendorId = 0;
    vidPidOfDisk(narrowToWide(path), productId, vendorId);
    const std::string ids = " ( pid : " + std::to_string(int32_t(productId)) + " vid : " + std::to_string(int32_t(vendorId)) + " )";
    EXPECT_EQ(vendorId, 0x1234u);
    const std::vector<std::string> expected = {
        "device is new",
        "Checking if device is a K7Enterprise " + path + ids,
        " this is not a Nemro device",
        "Checking if device is a JMicron device " + path + ids,
        " this is not a Nemro device",
        "Checking if device is a US3 combo device " + path + ids,
        " this is not a Nemro device",
        "Checking if device is a USB3 combo device with button" + path + ids,
        " this is not a Nemro device",
        "Checking if device is a USB3 device " + path + ids,
        " this is not a Nemro device",
    };
    EXPECT_EQ(trace, expected);
    ASSERT_TRUE(client.barrier());
    EXPECT_EQ(client.countStarting("notified: Notification_DeviceAppeared "), 0u);
}

// A k7 drive whose capability bits are 07h answers the k7 checks but is not served, and no other kind
// takes it.
TEST_F(DriveKindsSystemTest, AK7WithCapabilityBits07IsNotAnnounced)
{
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    ASSERT_TRUE(client.barrier());
    const size_t before = client.countStarting("tester: Notification_DeviceAppeared ");
    ASSERT_EQ(simulator({"plug", "k7-raid"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] {
        std::vector<std::string> t = traceLines();
        return t.size() >= 4 && t[1].rfind("Checking if device is a K7Enterprise ", 0) == 0 &&
               t[2].rfind("Checking if device is a JMicron device ", 0) == 0;
    })) << ::testing::PrintToString(traceLines());
    ASSERT_TRUE(client.barrier());
    EXPECT_EQ(client.countStarting("notified: Notification_DeviceAppeared "), 0u);
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    ASSERT_TRUE(client.barrier());
    EXPECT_EQ(client.countStarting("tester: Notification_DeviceAppeared "), 2 * before);
}

TEST_F(DriveKindsSystemTest, APressReachesTheLauncherWithEachKindsWords)
{
    // Held long enough for two polls, short of a long press; then held past it.
    ASSERT_TRUE(servicePollsTheButtonOf("zephyr"));
    ASSERT_EQ(simulator({"press", "zephyr", "--hold", "0.9"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return launcherWordsOf("ExecuteForEvent").size() == 1; }));
    ASSERT_EQ(simulator({"press", "zephyr", "--hold", "2"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return launcherWordsOf("ExecuteForEvent").size() == 2; }));
    const std::string zephyrDisk = diskNumberText("zephyr");
    EXPECT_EQ(launcherWordsOf("ExecuteForEvent"),
              (std::vector<std::string>{"ExecuteForEvent|0123456789AB|Event_ButtonClicked||" + zephyrDisk,
                                        "ExecuteForEvent|0123456789AB|Event_ButtonClicked_Long||" + zephyrDisk}));

    // The combo drive with a button asks for the stored action first; none is stored.
    ASSERT_TRUE(servicePollsTheButtonOf("combo-button"));
    ASSERT_EQ(simulator({"press", "combo-button", "--hold", "0.9"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return launcherWordsOf("ExecuteForEvent").size() == 3; }));
    EXPECT_EQ(launcherWordsOf("ExecuteForEvent").back(),
              "ExecuteForEvent|NM104C000001|Event_ButtonClicked||" + diskNumberText("combo-button"));

    // The k7 drive without users: "not_encrypted" (its users and lock state are shown on the drive
    // model in the kinds' unit tests).
    const std::string k7Disk = diskNumberText("k7");
    ASSERT_TRUE(servicePollsTheButtonOf("k7"));
    ASSERT_EQ(simulator({"press", "k7", "--hold", "0.9"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return launcherWordsOf("ExecuteForEvent").size() == 4; }));
    EXPECT_EQ(launcherWordsOf("ExecuteForEvent").back(),
              std::string("ExecuteForEvent|") + kK7 + "|Event_ButtonClicked|not_encrypted|" + k7Disk);
    EXPECT_EQ(launcherWordsOf("GetEventAction"),
              (std::vector<std::string>{"GetEventAction|NM104C000001|Event_ButtonClicked|not_encrypted"}));
}

TEST_F(DriveKindsSystemTest, AStoredStandbySpinsTheComboDriveDownWithoutTheLauncherAction)
{
    storeEventAction("NM104C000001", "Event_ButtonClicked", "com.nemro.EventsActions.storagehub", "StandbyImmediate");
    ASSERT_EQ(driveStatus("combo-button")["firmwareState"]["standby"], false);
    ASSERT_TRUE(servicePollsTheButtonOf("combo-button"));
    ASSERT_EQ(simulator({"press", "combo-button", "--hold", "0.9"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return driveStatus("combo-button")["firmwareState"]["standby"] == true; }))
        << driveStatus("combo-button").dump();
    EXPECT_EQ(launcherWordsOf("GetEventAction"),
              (std::vector<std::string>{"GetEventAction|NM104C000001|Event_ButtonClicked|not_encrypted"}));
    // A later press of another drive shows the service has gone on past this one.
    ASSERT_TRUE(servicePollsTheButtonOf("zephyr"));
    ASSERT_EQ(simulator({"press", "zephyr", "--hold", "0.9"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return launcherWordsOf("ExecuteForEvent").size() == 1; }));
    EXPECT_EQ(launcherWordsOf("ExecuteForEvent").front().rfind("ExecuteForEvent|0123456789AB|", 0), 0u);
}

// The status readers while no machine answers: the simulator's error is no status, and every
// reader finds no drive instead of indexing what it could not parse.
TEST(MachineStatusReaderTest, WithoutAMachineNoDriveIsFound)
{
    nsh::test::TempRoot root;
    EXPECT_EQ(machineStatus(), (nlohmann::json{{"drives", nlohmann::json::array()}}));
    EXPECT_EQ(driveStatus("k7"), nlohmann::json::object());
    EXPECT_TRUE(firmwareUsersOf("k7").empty());
    EXPECT_TRUE(volumeLabelsOf("k7").empty());
    EXPECT_EQ(otherDrives("k7"), nlohmann::json::object());
}

// A machine whose zephyr drive carries another product id: refused without the product-id file,
// served once the file's "meld" section lists it.
TEST(DriveKindsProductIdTest, TheProductIdFileWidensTheZephyrIds)
{
    nsh::test::TempRoot root;
    RunningMachine machine(zephyrChangedMachine(root, [](nlohmann::json& zephyr) { zephyr["productId"] = "102A"; }),
                           root.path());
    ASSERT_TRUE(machine.isReady());

    const std::string appeared = "tester: Notification_DeviceAppeared 0123456789AB zephyrMeld 4138";
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        if (listed) {
            fs::create_directories(nsh::paths::serviceDataDirectory());
            std::ofstream(nsh::paths::serviceDataDirectory() / "productids.ini") << "[meld]\n  0x102a\nnot a number\n";
        }
        ShippedService service;
        ASSERT_TRUE(service.isRunning());
        Client client;
        client.request("Object_DeviceController", "Command_SendMePresentDevices");
        ASSERT_TRUE(client.barrier());
        EXPECT_EQ(client.countOf(appeared), listed ? 1u : 0u);
        EXPECT_EQ(client.countStarting("tester: Notification_DeviceAppeared "), kAppeared.size() - (listed ? 0 : 1));
    }
}

// A machine whose zephyr's volume waits for a drive letter: the zephyr's button, switched on,
// cannot work and its state says so; once the volume gets a letter the programs are told, the
// state is a plain "yes" and a press runs the drive's action.
TEST(DriveKindsLetterTest, AZephyrWithoutADriveLetterSaysItsButtonCannotWorkUntilItGetsOne)
{
    nsh::test::TempRoot root;
    RunningMachine machine(
        zephyrChangedMachine(root, [](nlohmann::json& zephyr) { zephyr["media"]["partitions"][0]["noLetter"] = true; }),
        root.path());
    ASSERT_TRUE(machine.isReady());
    ShippedService service;
    ASSERT_TRUE(service.isRunning());
    Client client;
    ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    const std::string zephyr = "0123456789AB";
    EXPECT_EQ(client.ask(zephyr, "Command_GetDeviceButtonState"), " yes NoDriveLetter");
    EXPECT_EQ(client.ask("NM104C000001", "Command_GetDeviceButtonState"), " yes");

    std::string letter, error;
    ASSERT_TRUE(nsh::device::assignDriveLetter(static_cast<uint32_t>(std::stoul(diskNumberText("zephyr"))), 1, "",
                                               letter, error))
        << error;
    ASSERT_TRUE(client.waitUntil([&] {
        return std::any_of(client.lines.begin(), client.lines.end(), [&](const std::string& line) {
            return line.ends_with(": Notification_ButtonStateChanged " + zephyr);
        });
    }));
    EXPECT_EQ(client.ask(zephyr, "Command_GetDeviceButtonState"), " yes");
    ASSERT_TRUE(servicePollsTheButtonOf("zephyr"));
    ASSERT_EQ(simulator({"press", "zephyr", "--hold", "0.9"}), 0);
    ASSERT_TRUE(nsh::test::waitFor([] { return launcherWordsOf("ExecuteForEvent").size() == 1; }));
}

} // namespace
