// Machine files: the default machine reads, and each kind of mistake is refused with the field
// named.
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "platform/session/ConsoleSession.h"
#include "platform/session/UserProcess.h"
#include "simulator/MachineFile.h"
#include "simulator/MachineSettings.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

using namespace nsh::simulator;
using nlohmann::json;

namespace {

// Every machine file shipped beside the schema reads and starts: each drive's firmware model is
// known and each plugged drive attaches with its disk.
TEST(MachineFileTest, EveryShippedMachineFileReadsAndStarts)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(nsh::test::defaultMachineFile().parent_path())) {
        // The schema lies in the same directory under the same extension, so it has to be left out
        // by name.
        if (entry.path().extension() != ".json" || entry.path().filename() == "machine.schema.json")
            continue;
        ++files;
        // Drive state is kept in the machine directory and outlives a machine, so each file gets a
        // root of its own. It is declared before the machine and therefore destroyed after it.
        nsh::test::TempRoot root;
        MachineDescription m = nsh::test::loadMachine(entry.path());
        Machine machine(m, nsh::paths::machineDirectory());
        std::string error;
        ASSERT_TRUE(machine.start(error)) << entry.path() << ": " << error;
        json status = machine.status();
        for (const auto& d : status["drives"]) {
            // A network drive brings no disk device and an unplugged drive is not attached, so
            // neither is asked for a path. A drive whose status carries no type counts as a disk
            // and must have one.
            if (d["plugged"] == true && d.value("driveType", "") != "network") {
                EXPECT_TRUE(d.contains("diskPath")) << entry.path() << " " << d["name"];
            }
        }
    }
    // All other checks sit inside the loop, so without this count a directory with no matching
    // file would pass.
    EXPECT_GE(files, 1u);
}

// Each document is well-formed JSON, so json::parse accepts it and the refusal has to come from
// parseMachine. A document that stopped being valid JSON would throw instead of testing the field
// rule.
TEST(MachineFileTest, MistakesAreRefusedWithTheFieldNamed)
{
    struct Case {
        const char* document;
        const char* field;
    };
    // Numeric rows sit just outside the range of their field: 4294967296 is 2^32, one more than 32
    // bits hold, and 65536 is one more than 16 bits hold. The cipherKey rows break two separate
    // rules: the first key is too short for a k7 drive, the second has the full 32 digits but its
    // drive names no k7 firmware.
    const Case cases[] = {
        {R"({"drives": [{"name": "a b"}]})", "drives[0].name"},
        {R"({"drives": [{"name": "u", "bus": "scsi"}]})", "drives[0].bus"},
        {R"({"drives": [{"name": "u", "vendorId": "3A5"}]})", "drives[0].vendorId"},
        {R"({"drives": [{"name": "u"}]})", "drives[0].serial"},
        {R"({"drives": [{"name": "u", "serial": "S", "colour": "red"}]})", "drives[0].colour"},
        {R"({"drives": [{"name": "u", "serial": "S", "media": {"style": "APM"}}]})", "drives[0].media.style"},
        {R"({"drives": [{"name": "u", "serial": "S", "media": {"length": "5 parsecs"}}]})", "drives[0].media.length"},
        {R"({"drives": [{"name": "u", "serial": "S", "media": {"partitions": [{"letter": "e"}]}}]})",
         "drives[0].media.partitions[0].letter"},
        {R"({"drives": [{"name": "u", "serial": "S"}, {"name": "u", "serial": "T"}]})", "drives"},
        {R"({"drives": [{"name": "f", "bus": "firewire"}]})", "drives[0].product"},
        {R"({"session": {"state": "asleep"}})", "session.state"},
        {R"({"session": {"administrator": "yes"}})", "session.administrator"},
        {R"({"session": {"display": "0"}})", "session.display"},
        {R"({"session": {"display": ":"}})", "session.display"},
        {R"({"session": {"display": ":1x"}})", "session.display"},
        {R"({"session": {"display": ":1."}})", "session.display"},
        {R"({"session": {"display": "host:1"}})", "session.display"},
        {R"({"session": {"display": ":1; touch /tmp/x"}})", "session.display"},
        {R"({"session": {"display": ":123456"}})", "session.display"},
        {R"({"session": {"display": 1}})", "session.display"},
        {R"({"faults": [{"call": "format"}]})", "faults[0].call"},
        {R"({"faults": [{"times": 0}]})", "faults[0].times"},
        {R"({"ansiCodePage": "utf-8"})", "ansiCodePage"},
        {R"({"drives": [{"name": "k", "bus": "esata", "firmware": "k7", "cipherKey": "0011"}]})", "drives[0].cipherKey"},
        {R"({"drives": [{"name": "k", "bus": "esata", "cipherKey": "00112233445566778899AABBCCDDEEFF"}]})",
         "drives[0].cipherKey"},
        {R"({"drives": [{"name": "k", "bus": "esata", "k7Capabilities": {}}]})", "drives[0].k7Capabilities"},
        {R"({"drives": [{"name": "k", "bus": "esata", "firmware": "k7", "k7Capabilities": {"flags": -1}}]})",
         "drives[0].k7Capabilities.flags"},
        {R"({"drives": [{"name": "k", "bus": "esata", "firmware": "k7", "k7Capabilities": {"flags": 4294967296}}]})",
         "drives[0].k7Capabilities.flags"},
        {R"({"drives": [{"name": "k", "bus": "esata", "firmware": "k7", "k7Capabilities": {"raidModeUsed": 65536}}]})",
         "drives[0].k7Capabilities.raidModeUsed"},
        {R"({"drives": [{"name": "k", "bus": "esata", "firmware": "k7", "k7Capabilities": {"raid2Size": 1}}]})",
         "drives[0].k7Capabilities.raid2Size"},
        {R"({"drives": [{"name": "e", "bus": "esata", "deviceProperties": {"UpperFilters": [1]}}]})", "drives[0].deviceProperties"},
        {R"({"drives": [{"name": "e", "bus": "esata", "deviceKeyValues": {"TELMU_METHOD": {"tag": "APTX"}}}]})", "drives[0].deviceKeyValues"},
        {R"({"drives": [{"name": "e", "bus": "esata", "deviceKeyValues": {"A": -1}}]})", "drives[0].deviceKeyValues"},
        {R"({"drives": [{"name": "e", "bus": "esata", "deviceKeyValues": {"Sub\\Key": 1}}]})", "drives[0].deviceKeyValues"},
        {R"({"installedDrivers": ["TELMU DRV"]})", "installedDrivers"},
        {R"({"installedDrivers": "TELMUDRV_x64"})", "installedDrivers"},
        {R"({"drives": [{"name": "u", "serial": "S", "controller": {"hardwareId": "PCI\\X"}}]})", "drives[0].controller"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {}}]})", "drives[0].controller.hardwareId"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {"hardwareId": "PCI"}}]})",
         "drives[0].controller.hardwareId"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {"hardwareId": "PCI\\A\\B"}}]})",
         "drives[0].controller.hardwareId"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {"hardwareId": "PCI\\A B"}}]})",
         "drives[0].controller.hardwareId"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {"hardwareId": "PCI\\A", "service": "a\\b"}}]})",
         "drives[0].controller.service"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {"hardwareId": "PCI\\A", "class": ""}}]})",
         "drives[0].controller.class"},
        {R"({"drives": [{"name": "e", "bus": "esata", "controller": {"hardwareId": "PCI\\A", "port": 1}}]})",
         "drives[0].controller.port"},
    };
    for (const auto& c : cases) {
        MachineDescription m;
        std::string error;
        EXPECT_FALSE(parseMachine(json::parse(c.document), m, error)) << c.document;
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // when the message begins with the field path and npos otherwise. The wording after the
        // path stays free to change.
        EXPECT_EQ(error.rfind(c.field, 0), 0u) << c.document << " gave: " << error;
    }
}

// The session's display is kept as the file names it, for the programs started in the session.
TEST(MachineFileTest, TheSessionsDisplayIsRead)
{
    // The last value is the longest form tried, with five digits for the display and three for the
    // screen; six display digits, as in ":123456", are refused in the table above.
    for (const char* display : {":0", ":12", ":99999.999"}) {
        MachineDescription m;
        std::string error;
        // Each inner brace pair begins with a string, so nlohmann builds nested objects here and
        // not arrays: {"session": {"display": ":0"}}.
        ASSERT_TRUE(parseMachine(json{{"session", {{"display", display}}}}, m, error)) << error;
        EXPECT_EQ(m.session.display, display);
    }
    MachineDescription none;
    std::string error;
    ASSERT_TRUE(parseMachine(json::parse(R"({"session": {"state": "active"}})"), none, error)) << error;
    // A session that leaves the display out is valid and reads as an empty string, which the code
    // below also uses to mean no display.
    EXPECT_EQ(none.session.display, "");
}

// The display the machine file's session names is published with the session and reaches the
// environment of a program started as the console user; a machine without one leaves none behind
// from the machine served before it, and a published value that is no local display is not used.
TEST(MachineFileTest, TheSessionsDisplayReachesTheProgramsStartedInIt)
{
    nsh::test::TempRoot root;
    // Takes the same route as a program started for the console user: fetch the token, build the
    // environment from it, then pick out the DISPLAY entry whole, name included. A missing token
    // returns its own text, so it cannot be mistaken for an environment without a display.
    auto environmentDisplay = [] {
        auto token = nsh::session::consoleUserToken();
        if (!token)
            return std::string("(nobody at the console)");
        for (const std::string& entry : nsh::session::userEnvironment(*token))
            if (entry.rfind("DISPLAY=", 0) == 0)
                return entry;
        return std::string();
    };
    // The caller's own display would stand in for a session that names none.
    const char* own = std::getenv("DISPLAY");
    // The text is copied before unsetenv, because the pointer from getenv may not stay valid once
    // the environment changes. Afterwards the pointer is only tested for null, to tell an unset
    // variable from an empty one.
    const std::string saved = own ? own : "";
    unsetenv("DISPLAY");

    MachineDescription m;
    std::string error;
    ASSERT_TRUE(parseMachine(json::parse(R"({"session": {"display": ":7"}})"), m, error)) << error;
    // The session is given the uid of the account running the test and is published with this
    // process's own pid, so both exist for as long as the checks run.
    m.session.uid = static_cast<uint32_t>(getuid());
    m.session.userName = "console";
    ASSERT_TRUE(publishSession(m.session, getpid(), error)) << error;
    EXPECT_EQ(nsh::session::consoleSession()->display, ":7");
    EXPECT_EQ(environmentDisplay(), "DISPLAY=:7");

    // Publishing again with an empty display has to replace the earlier ":7"; if the old value
    // were merely left alone, programs of the next machine would be sent to the wrong display.
    m.session.display.clear();
    ASSERT_TRUE(publishSession(m.session, getpid(), error)) << error;
    EXPECT_EQ(nsh::session::consoleSession()->display, "");
    EXPECT_EQ(environmentDisplay(), "");

    using namespace nsh::registry;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, nsh::session::kSimulatorConsoleKey, Access::ReadWrite, key), Result::Success);
    // These values are written straight to the published key and so bypass parseMachine, which
    // means the reading side must check them itself. They cover a host name, extra text after a
    // valid display, an empty value and a colon without a number. In each case the session is
    // still found and only its display comes back empty.
    for (const wchar_t* planted : {L"localhost:0", L":0 -ac", L"", L":"}) {
        ASSERT_EQ(key.setString(L"Display", planted), Result::Success);
        EXPECT_EQ(nsh::session::consoleSession()->display, "");
    }
    if (own)
        setenv("DISPLAY", saved.c_str(), 1);
}

TEST(MachineFileTest, K7FieldsAreRead)
{
    MachineDescription m;
    std::string error;
    ASSERT_TRUE(parseMachine(json::parse(R"({"drives": [
        {"name": "k", "bus": "esata", "firmware": "k7", "cipherKey": "00112233445566778899aabbccddeeff",
         "k7Capabilities": {"flags": 7, "raidModeSelected": 11, "raid1Size": 5}},
        {"name": "plain", "bus": "esata", "firmware": "k7"}]})"), m, error)) << error;
    // The size is asserted first because the lines below index both drives.
    ASSERT_EQ(m.drives.size(), 2u);
    EXPECT_EQ(m.drives[0].cipherKey, "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(m.drives[0].k7Capabilities);
    const K7CapabilitiesDescription& record = *m.drives[0].k7Capabilities;
    EXPECT_EQ(record.flags, 7u);
    EXPECT_EQ(record.raidModeSelected, 11u);
    // A number left out of the record reads as 0, while a size left out stays unset, so an absent
    // size can be told from a size of 0.
    EXPECT_EQ(record.raidModeUsed, 0u);
    EXPECT_FALSE(record.raid0Size); // the whole disk
    EXPECT_EQ(record.raid1Size, 5u);
    // Having k7 firmware does not create a record: the second drive names none, so its optional
    // stays empty.
    EXPECT_FALSE(m.drives[1].k7Capabilities);
}

TEST(MachineFileTest, MediaSurvivesItsJsonForm)
{
    MediaDescription media;
    std::string error;
    ASSERT_TRUE(parseMedia(json::parse(R"({"length": "64 MiB", "style": "GPT",
        "partitions": [{"length": "16 MiB", "fileSystem": "NTFS", "label": "A", "letter": "Q"}, {"fileSystem": "FAT32"}]})"),
                           "media", media, error))
        << error;
    // The second description starts empty and is filled only from the JSON written out of the
    // first, so a field that mediaToJson dropped would be missing here.
    MediaDescription again;
    ASSERT_TRUE(parseMedia(mediaToJson(media), "media", again, error)) << error;
    // Lengths are held in bytes, so "64 MiB" becomes 64 << 20, or 67108864. The checks compare
    // with fixed values and not with the first description, so a misreading made the same way
    // twice is caught too.
    EXPECT_EQ(again.length, 64u << 20);
    EXPECT_EQ(again.style, "GPT");
    ASSERT_EQ(again.partitions.size(), 2u);
    EXPECT_EQ(again.partitions[0].length, 16u << 20);
    EXPECT_EQ(again.partitions[0].letter, 'Q');
    EXPECT_EQ(again.partitions[1].fileSystem, "FAT32");
}

} // namespace

TEST(MachineFileTest, DeviceValuesArePresetAtAttachOnlyWhereTheDeviceHasNone)
{
    nsh::test::TempRoot root;
    MachineDescription m;
    std::string error;
    ASSERT_TRUE(parseMachine(json::parse(R"({"drives": [{"name": "e", "bus": "esata",
        "deviceProperties": {"UpperFilters": ["TELMUDRV_x64"], "Label": "x"},
        "deviceKeyValues": {"TELMU_METHOD": {"tag": "APT"}, "Count": 7}}]})"), m, error)) << error;
    Machine machine(m, nsh::paths::machineDirectory());
    ASSERT_TRUE(machine.start(error)) << error;
    std::string id = machine.status()["drives"][0]["instanceId"].get<std::string>();
    // Widening character by character is enough as long as the instance id is plain ASCII.
    std::wstring instance(id.begin(), id.end());
    // The JSON shape chooses the stored type: a list of strings becomes a multi-string, a string
    // becomes a string, and a number becomes a dword.
    EXPECT_EQ(machine.deviceProperty(instance, "UpperFilters"), DeviceValue::multiString({L"TELMUDRV_x64"}));
    EXPECT_EQ(machine.deviceProperty(instance, "Label"), DeviceValue::string(L"x"));
    // A tag is packed with its first character in the lowest byte: 'A' is 0x41, 'P' shifted by 8
    // is 0x5000 and 'T' shifted by 16 is 0x540000, giving 0x545041.
    EXPECT_EQ(machine.deviceKeyValue(instance, "TELMU_METHOD"), DeviceValue::dword('A' | 'P' << 8 | 'T' << 16));
    EXPECT_EQ(machine.deviceKeyValue(instance, "Count"), DeviceValue::dword(7));
    // A value the installer changed stays changed across a replug.
    ASSERT_TRUE(machine.setDeviceProperty(instance, "UpperFilters", DeviceValue::multiString({}), error)) << error;
    ASSERT_TRUE(machine.unplug("e", error));
    ASSERT_TRUE(machine.plug("e", error));
    // An empty multi-string still counts as a value the device has, so plugging in must not put
    // the preset back. The instance id from before the replug is used again, which also requires
    // it to stay the same.
    EXPECT_EQ(machine.deviceProperty(instance, "UpperFilters"), DeviceValue::multiString({}));
}
