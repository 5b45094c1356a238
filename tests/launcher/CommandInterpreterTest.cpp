// The command words and their answer lines, the settings they leave in the registry, and how
// "ExecuteForEvent" resolves an event to an action.
#include "LauncherFixture.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/text/Utf8.h"

#include <fstream>

#include <unistd.h>

namespace nsh::launcher::test {
namespace {

// Sends command words through run() and compares the answer lines, the values left in the registry
// and the messages, program starts and volume operations that the fake system records. The first
// tests cover the commands that read and store settings, including the action a first long press
// seeds for an unknown device. The next ones follow an event from its device and event name to the
// stored action and on to its effect. The last ones cover a main program that is not yet running.
// State builds up within a test, so the order of the commands matters, and records are cleared
// where a later check must stand alone.
const std::string kHub = "com.nemro.EventsActions.storagehub";
const std::string kCustom = "com.Nemro.EventsActions.CustomAction";
const std::string kBackup = "com.Nemro.EventsActions.NemroBackup";
const std::string kHome = "com.Nemro.EventsActions.KoboldBackupManagerHome";
const std::string kPro = "com.Nemro.EventsActions.KoboldBackupManagerPro";
const std::string kSync = "com.Nemro.EventsActions.NemroSync";
const std::string kOk = "*OK*";
const std::string kFailed = "*FAILED*";

// An empty answer means that no line is written at all, which differs from both a bare success
// line and a failure line.
struct CommandCase {
    CommandWords words;
    Lines answer;
};

using CommandInterpreterTest = LauncherFixture;

// Run in order on one registry: later rows see what earlier set commands stored.
TEST_F(CommandInterpreterTest, EachCommandWordGivesItsAnswerAndStoresItsValues)
{
    // Command words and action identifiers match by exact case, so "execute" gives no answer and
    // the lower-case hub identifier fails. Asking for the long press of an unknown device is a
    // read that also writes: devA, asked as "encrypted", gets the hub action with "LockUnlock",
    // while devB, asked as "not_encrypted", gets the hub action without an option. For a name the
    // store refuses, such as one with a backslash, a get answers with empty values and a set
    // answers with failure.
    const CommandCase cases[] = {
        {{}, {}},
        {{"execute", kHub, ""}, {}},
        {{"GETACTIONSLIST"}, {}},
        {{"Bogus", "x"}, {}},
        {{"Execute"}, {}},
        {{"Execute", "com.example.Unknown"}, {}},
        {{"ExecuteForEvent", "devA", "Event_ButtonClicked"}, {}},
        {{"GetActionOptions"}, {kFailed}},
        {{"GetActionOptions", "com.example.Unknown"}, {kFailed}},
        {{"GetActionOptions", kHub},
         {kOk, "LockUnlock", "ShowInfo", "ShowShortcuts", "ShowEncryption", "ShowEcoManagement", "StandbyImmediate"}},
        {{"GetActionOptions", kBackup}, {kOk}},
        {{"GetActionOptions", kHome}, {kOk}},
        {{"GetActionOptions", kCustom, "extra", "words"}, {kOk}},
        {{"GetActionDetails"}, {kFailed}},
        {{"GetActionDetails", "com.nemro.eventsactions.storagehub"}, {kFailed}},
        {{"GetActionDetails", kCustom}, {kOk, "Custom Action", "", "true"}},
        {{"GetActionDetails", kHub}, {kOk, "Nemro Storage Hub", "\"/opt/nemro/NemroStorageHub\"", "true"}},
        {{"GetActionDetails", kPro}, {kOk}},
        {{"GetActionDetails", kSync}, {kOk}},
        {{"GetActionsList"}, {kHub, kCustom}},
        {{"GetEventAction", "devA", "Event_ButtonClicked_Long"}, {kFailed}},
        {{"GetEventAction", "devA", "Event_ButtonClicked_Long", "encrypted"}, {kOk, kHub, "LockUnlock"}},
        {{"GetEventAction", "devB", "Event_ButtonClicked_Long", "not_encrypted"}, {kOk, kHub, ""}},
        {{"GetEventAction", "devC", "Event_ButtonClicked", "encrypted"}, {kOk, "", ""}},
        // A key the store refuses reads as empty values.
        {{"GetEventAction", "dev\\C", "Event_ButtonClicked", "encrypted"}, {kOk, "", ""}},
        {{"SetEventAction", "devD", "Event_ButtonClicked", "", ""}, {kOk}},
        {{"SetEventAction", "devE", "Event_ButtonClicked", "", "ShowInfo"}, {kFailed}},
        {{"SetEventAction", "devE", "Event_ButtonClicked", "com.example.Unknown", ""}, {kFailed}},
        {{"SetEventAction", "devE", "Event_ButtonClicked", kHub}, {kFailed}},
        {{"SetEventAction", "devF", "Event_ButtonClicked", kCustom, "/home/user/My Script.sh"}, {kOk}},
        {{"SetEventAction", "devF", "Event_ButtonClicked_Long", kBackup, "Data (F:)"}, {kOk}},
        {{"GetEventAction", "devF", "Event_ButtonClicked", "encrypted"}, {kOk, kCustom, "/home/user/My Script.sh"}},
        {{"SetEventAction", "bad\\key", "Event_ButtonClicked", kHub, "ShowInfo"}, {kFailed}},
        {{"SetEventAction", "", "Event_ButtonClicked", kHub, "ShowInfo"}, {kFailed}},
        {{"SetEventAction", "devG", "", kHub, "ShowInfo"}, {kFailed}},
        {{"GetEcoStatus"}, {}},
        {{"GetEcoStatus", "SN1"}, {kOk, "", ""}},
        {{"SetEcoStatus", "SN1", "1"}, {kFailed}},
        {{"SetEcoStatus", "SN1", "1", "10"}, {kOk}},
        {{"GetEcoStatus", "SN1"}, {kOk, "1", "10"}},
        {{"GetEcoStatus", "SN\x01"}, {kOk, "", ""}},
        {{"GetEcoStatus", "SN\\1"}, {kOk, "", ""}},
        {{"GetButtonStatus", "SN\\2"}, {kOk, ""}},
        {{"GetBuzzerStatus", ""}, {kOk, ""}},
        {{"SetEcoStatus", "SN\\1", "1", "10"}, {kFailed}},
        {{"GetButtonStatus"}, {}},
        {{"GetButtonStatus", "SN2"}, {kOk, ""}},
        {{"SetButtonStatus", "SN2"}, {kFailed}},
        {{"SetButtonStatus", "SN2", "0"}, {kOk}},
        {{"GetButtonStatus", "SN2"}, {kOk, "0"}},
        {{"GetBuzzerStatus"}, {}},
        {{"SetBuzzerStatus", "SN3"}, {kFailed}},
        {{"SetBuzzerStatus", "SN3", "1"}, {kOk}},
        {{"GetBuzzerStatus", "SN3"}, {kOk, "1"}},
        // ANSI text (Latin-1 on the fake machine) keeps its bytes through the registry.
        {{"SetBuzzerStatus", "Disque \xE9t\xE9", "0"}, {kOk}},
        {{"GetBuzzerStatus", "Disque \xE9t\xE9"}, {kOk, "0"}},
        {{"GetBlinkPreference"}, {kOk}},
        {{"GetBlinkPreference", "ignored"}, {kOk}},
    };
    for (const CommandCase& c : cases) {
        std::string shown;
        // Brackets keep empty words visible when a row fails: a set without a device prints as
        // [SetEventAction][][Event_ButtonClicked] and so on.
        for (const auto& w : c.words)
            shown += "[" + w + "]";
        EXPECT_EQ(run(c.words), c.answer) << shown;
    }

    // What the set commands and the long-press seeding left in the hive.
    EXPECT_EQ(stored(L"devA\\Event_ButtonClicked_Long", L"action"), std::wstring(kHub.begin(), kHub.end()));
    EXPECT_EQ(stored(L"devA\\Event_ButtonClicked_Long", L"options"), L"LockUnlock");
    EXPECT_EQ(stored(L"devB\\Event_ButtonClicked_Long", L"action"), std::wstring(kHub.begin(), kHub.end()));
    // The seed for a drive that is not encrypted writes no option value at all, whereas devD below
    // holds one that is present but empty.
    EXPECT_EQ(stored(L"devB\\Event_ButtonClicked_Long", L"options"), std::nullopt);
    EXPECT_FALSE(keyExists(L"devC")); // a short press is never seeded, a read creates nothing
    EXPECT_EQ(stored(L"devD\\Event_ButtonClicked", L"action"), L"");
    EXPECT_EQ(stored(L"devD\\Event_ButtonClicked", L"options"), L"");
    // All three devE rows were refused, for an option without an action, an unknown action and a
    // missing option word. None may leave even an empty key, because an existing key would stop
    // later seeding.
    EXPECT_FALSE(keyExists(L"devE"));
    EXPECT_FALSE(keyExists(L"devG"));
    // A backslash separates key levels, so accepting "bad\key" would have made a key "bad" with a
    // child.
    EXPECT_FALSE(keyExists(L"bad"));
    EXPECT_EQ(stored(L"devF\\Event_ButtonClicked", L"options"), L"/home/user/My Script.sh");
    EXPECT_EQ(stored(L"devF\\Event_ButtonClicked_Long", L"action"), L"com.Nemro.EventsActions.NemroBackup");
    EXPECT_EQ(stored(L"devF\\Event_ButtonClicked_Long", L"options"), L"Data (F:)");
    EXPECT_EQ(stored(L"SN1", L"EcoStatus"), L"1");
    EXPECT_EQ(stored(L"SN1", L"EcoTime"), L"10");
    EXPECT_EQ(stored(L"SN2", L"ButtonStatus"), L"0");
    EXPECT_EQ(stored(L"SN3", L"BuzzerStatus"), L"1");
    // The byte E9 came in as ANSI and is stored as the character U+00E9, not as a raw byte.
    EXPECT_EQ(stored(L"Disque \u00e9t\u00e9", L"BuzzerStatus"), L"0");
}

TEST_F(CommandInterpreterTest, BlinkPreferenceIsOnOnlyWhenMissingOrExactlyTrue)
{
    // The comparison is exact: "True" and an empty value both count as off. The missing value is
    // covered by the table above, where nothing has set it yet.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"true", kOk}, {L"True", kFailed}, {L"false", kFailed}, {L"", kFailed}, {L"yes", kFailed}};
    for (const auto& [value, answer] : cases) {
        setRootValue(kEnableBlinkValue, value);
        EXPECT_EQ(run({"GetBlinkPreference"}), Lines{answer}) << text::toUtf8(value);
    }
}

TEST_F(CommandInterpreterTest, AKeyWithOnlyEcoValuesIsNotSeeded)
{
    // Storing the eco values creates the device's key. Seeding is meant for a device without any
    // key, so the same long-press question that gave devA "LockUnlock" gives empty values here.
    run({"SetEcoStatus", "same", "1", "5"});
    EXPECT_EQ(run({"GetEventAction", "same", "Event_ButtonClicked_Long", "encrypted"}), (Lines{kOk, "", ""}));
    EXPECT_FALSE(keyExists(L"same\\Event_ButtonClicked_Long"));
}

TEST_F(CommandInterpreterTest, ASetCommandWhoseWriteFailsAnswersFailed)
{
    // A folder where the user's hive file belongs: the hive can be neither opened nor made.
    std::filesystem::create_directories(paths::userHive(getuid()));
    // Each command has all its words and a valid name, so the failure can come only from the
    // write.
    EXPECT_EQ(run({"SetEcoStatus", "SN1", "1", "10"}), Lines{kFailed});
    EXPECT_EQ(run({"SetButtonStatus", "SN1", "1"}), Lines{kFailed});
    EXPECT_EQ(run({"SetBuzzerStatus", "SN1", "1"}), Lines{kFailed});
    EXPECT_EQ(run({"SetEventAction", "SN1", "Event_ButtonClicked", kHub, "ShowInfo"}), Lines{kFailed});
    // Reads of an unreadable hive yield empty text.
    EXPECT_EQ(run({"GetEcoStatus", "SN1"}), (Lines{kOk, "", ""}));
}

// ---- ExecuteForEvent ----

class ExecuteForEventTest : public LauncherFixture {
protected:
    void SetUp() override
    {
        // With both windows present, requests go out as messages instead of starting a program.
        system.windows = {"Nemro Storage Hub", "Nemro Storage Hub Status Item"};
    }
    // Storing through the real command means a test can use only settings that the command
    // accepts. The ASSERT leaves just this helper, so the calling test goes on after a failure.
    void storeAction(const std::string& device, const std::string& event, const std::string& action,
                     const std::string& options)
    {
        ASSERT_EQ(run({"SetEventAction", device, event, action, options}), Lines{kOk});
    }
};

TEST_F(ExecuteForEventTest, ADeviceWithoutSettingsOpensItsShortcutPanelAndSeedsTheLongPress)
{
    // This press writes the seed but does not run it: the shortcut panel opens, and the seeded
    // action takes effect from the next press on.
    EXPECT_EQ(run({"ExecuteForEvent", "devA", "Event_ButtonClicked_Long", "encrypted", "3"}), Lines{});
    ASSERT_EQ(system.sent.size(), 1u);
    EXPECT_EQ(system.sent[0].title, "Nemro Storage Hub");
    EXPECT_EQ(system.sent[0].code, 105u);
    // The payload is two NUL-ended texts, "devA" in 5 bytes and "1" in 2, 7 in all. The length is
    // given because construction from a plain C string would stop at the first NUL. The literal is
    // split because "\01" would otherwise be read as one octal character.
    EXPECT_EQ(system.sent[0].payload, std::string("devA\0" "1\0", 7));
    EXPECT_EQ(system.posted, (std::vector<std::pair<std::string, uint32_t>>{{"Nemro Storage Hub", 103}}));
    // The send must carry a real time limit, so that a window that does not respond cannot hold
    // the launcher forever.
    EXPECT_GT(system.lastTimeout.count(), 0);
    EXPECT_EQ(stored(L"devA\\Event_ButtonClicked_Long", L"options"), L"LockUnlock");

    // From now on the long press runs the seeded action: the status item locks or unlocks.
    system.sent.clear();
    run({"ExecuteForEvent", "devA", "Event_ButtonClicked_Long", "encrypted", "3"});
    ASSERT_EQ(system.sent.size(), 1u);
    EXPECT_EQ(system.sent[0].title, "Nemro Storage Hub Status Item");
    EXPECT_EQ(system.sent[0].code, 1u);
    // The request to the status item carries only the device identifier, without the making time
    // that the main program's requests have.
    EXPECT_EQ(system.sent[0].payload, std::string("devA\0", 5));
}

TEST_F(ExecuteForEventTest, AShortPressOfADeviceWithoutSettingsSeedsNothing)
{
    run({"ExecuteForEvent", "devB", "Event_ButtonClicked", "", "3"});
    ASSERT_EQ(system.sent.size(), 1u);
    EXPECT_EQ(system.sent[0].code, 105u);
    // The panel opens as for a long press, but the device stays without a key, so a later long
    // press can still be seeded.
    EXPECT_FALSE(keyExists(L"devB"));
}

TEST_F(ExecuteForEventTest, AnEmptyActionOfAButtonEventOpensTheShortcutPanel)
{
    // An empty action is a valid setting. It creates the key, which rules out seeding, so both
    // kinds of press below fall back to the panel.
    storeAction("devC", "Event_ButtonClicked", "", "");
    run({"ExecuteForEvent", "devC", "Event_ButtonClicked", "not_encrypted"});
    // Only the short press was configured: the long press has no seed and no action either.
    run({"ExecuteForEvent", "devC", "Event_ButtonClicked_Long", "not_encrypted"});
    ASSERT_EQ(system.sent.size(), 2u);
    EXPECT_EQ(system.sent[0].code, 105u);
    EXPECT_EQ(system.sent[1].code, 105u);
    EXPECT_FALSE(keyExists(L"devC\\Event_ButtonClicked_Long"));

    // Another event name with no action does nothing.
    system.sent.clear();
    // The fallback to the panel belongs to the two button events only.
    run({"ExecuteForEvent", "devC", "Event_Other", "not_encrypted"});
    EXPECT_TRUE(system.sent.empty());
    EXPECT_TRUE(system.started.empty());
}

TEST_F(ExecuteForEventTest, PanelOptionsCarryTheDeviceIdAndTheirCodes)
{
    const std::pair<std::string, uint32_t> cases[] = {
        {"ShowInfo", 104}, {"ShowShortcuts", 105}, {"ShowEncryption", 106}, {"ShowEcoManagement", 107}};
    for (const auto& [option, code] : cases) {
        system.sent.clear();
        // The making time comes from this clock. Setting it back gives "1" on each pass, so one
        // expected payload fits all four options.
        system.clock = 0;
        storeAction("dev D", "Event_ButtonClicked", kHub, option);
        run({"ExecuteForEvent", "dev D", "Event_ButtonClicked", "", "7"});
        ASSERT_EQ(system.sent.size(), 1u) << option;
        EXPECT_EQ(system.sent[0].code, code) << option;
        // The device identifier, then the making time by which the main program orders requests.
        EXPECT_EQ(system.sent[0].payload, std::string("dev D\0" "1\0", 8)) << option;
    }
    system.sent.clear();
    // This option can be stored and is offered in the list, yet running it sends no message and
    // starts no program.
    storeAction("dev D", "Event_ButtonClicked", kHub, "StandbyImmediate");
    run({"ExecuteForEvent", "dev D", "Event_ButtonClicked", "", "7"});
    EXPECT_TRUE(system.sent.empty());
    EXPECT_TRUE(system.started.empty());
}

TEST_F(ExecuteForEventTest, MountUnmountNeedsTheDiskNumber)
{
    // Disk 3 has two volumes, to show that the whole disk is handled; disk 4 is there to show that
    // no other disk is touched.
    system.disks[3] = {volume("vol-3-1", "F", "/machine/F"), volume("vol-3-2", "G", "/machine/G")};
    system.disks[4] = {volume("vol-4-1", "H", "/machine/H")};
    // The set command accepts this option although the hub's option list does not name it.
    storeAction("devM", "Event_ButtonClicked", kHub, "MountUnmount");

    run({"ExecuteForEvent", "devM", "Event_ButtonClicked", ""});
    EXPECT_TRUE(system.disks[3][0].operations.empty());

    run({"ExecuteForEvent", "devM", "Event_ButtonClicked", "", "3"});
    // The order matters: a volume is locked before it is dismounted, and ejected and taken offline
    // only after that.
    const std::vector<std::string> all{"lock", "dismount", "eject", "offline"};
    EXPECT_EQ(system.disks[3][0].operations, all);
    EXPECT_EQ(system.disks[3][1].operations, all);
    EXPECT_TRUE(system.disks[4][0].operations.empty());

    // A disk word that is not a decimal number does nothing.
    for (const char* word : {"", "3x", "-1", " 3"})
        run({"Execute", kHub, "MountUnmount", word});
    // Words such as "3x" and " 3" would give 3 in a lenient number reader, and a second round on
    // disk 3 would add to this list. An unchanged list shows that the whole word must be digits.
    EXPECT_EQ(system.disks[3][0].operations, all);
}

TEST_F(ExecuteForEventTest, MountUnmountStopsAtAVolumeInUse)
{
    system.disks[5] = {volume("v1", "F", "/m/F"), volume("v2", "G", "/m/G"),
                       volume("v3", "H", "/m/H")};
    // The volumes are taken one after another. The first is already offline when the second
    // refuses its lock, and it stays so; the second gets no unlock because no lock was gained; the
    // third is never tried.
    system.disks[5][1].lockable = false;
    run({"Execute", kHub, "MountUnmount", "5"});
    EXPECT_EQ(system.disks[5][0].operations, (std::vector<std::string>{"lock", "dismount", "eject", "offline"}));
    EXPECT_EQ(system.disks[5][1].operations, std::vector<std::string>{"lock"});
    EXPECT_TRUE(system.disks[5][2].operations.empty());

    // A volume that will not dismount is unlocked again and the rest left alone.
    system.disks[6] = {volume("w1", "F", "/m/F"), volume("w2", "G", "/m/G")};
    // Here the lock was gained before the failure, so it has to be given back, or the volume would
    // stay locked for its users.
    system.disks[6][0].dismountable = false;
    run({"Execute", kHub, "MountUnmount", "6"});
    EXPECT_EQ(system.disks[6][0].operations, (std::vector<std::string>{"lock", "dismount", "unlock"}));
    EXPECT_TRUE(system.disks[6][1].operations.empty());
}

TEST_F(ExecuteForEventTest, ACustomActionRunsWhatTheUserStored)
{
    std::filesystem::path folder = root.path() / "docs";
    std::filesystem::create_directories(folder);
    std::filesystem::path script = root.path() / "tool";
    { std::ofstream(script) << "#!/bin/sh\n"; }
    // The script needs the execute right to count as a program that can be started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    storeAction("devK", "Event_ButtonClicked", kCustom, script.string());
    storeAction("devK", "Event_ButtonClicked_Long", kCustom, folder.string());
    run({"ExecuteForEvent", "devK", "Event_ButtonClicked", ""});
    run({"ExecuteForEvent", "devK", "Event_ButtonClicked_Long", ""});
    // The stored path decides how it is handled: the program file is started without arguments,
    // and the folder is opened instead.
    EXPECT_EQ(system.started, std::vector<std::vector<std::string>>{{script.string()}});
    EXPECT_EQ(system.opened, std::vector<std::filesystem::path>{folder});

    // Without an option the custom action does nothing.
    run({"Execute", kCustom});
    // The counts are those of the two presses above, so the run without an option added nothing.
    EXPECT_EQ(system.started.size(), 1u);
    EXPECT_EQ(system.opened.size(), 1u);
}

// ---- The main program's action and the windows ----

using MainProgramActionTest = LauncherFixture;

// A program started for a request gets it on its command line, so a slow start loses nothing: the
// window that comes after three looks, and the one that has not come within the ten, get no
// message; the request travels with the start.
TEST_F(MainProgramActionTest, AProgramStartedForARequestIsHandedItWithItsStartHoweverLongItTakes)
{
    // A zero in afterPauses stands for a window that never appears; any other number is the count
    // of pauses after which it does.
    struct Case {
        const char* option;
        const char* file;
        const char* title;
        const char* code;
        int afterPauses;
    } cases[] = {
        {"ShowEcoManagement", "NemroStorageHub", "Nemro Storage Hub", "107", 3},
        {"ShowInfo", "NemroStorageHub", "Nemro Storage Hub", "104", 0},
        {"LockUnlock", "NemroStorageHubStatusItem", "Nemro Storage Hub Status Item", "1", 3},
        {"LockUnlock", "NemroStorageHubStatusItem", "Nemro Storage Hub Status Item", "1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " after " + std::to_string(c.afterPauses));
        // A fresh fake drops the windows, starts and pause count of the previous case and sets the
        // clock back. The program folder is lost with it and has to be set again.
        system = FakeLauncherSystem();
        system.modulePath = "/opt/nemro";
        system.programOpensWindow(c.file, c.title, c.afterPauses);
        run({"Execute", kHub, c.option, "dev1"});
        // For "ShowInfo" this gives /opt/nemro/NemroStorageHub --request 104 dev1, followed by
        // --made 1; for "LockUnlock" the status item's line ends at dev1.
        std::vector<std::string> argv{std::string("/opt/nemro/") + c.file, "--request", c.code, "dev1"};
        // A request to the main program carries its making time.
        if (std::string(c.file) == "NemroStorageHub")
            argv.insert(argv.end(), {"--made", "1"});
        EXPECT_EQ(system.started, std::vector<std::vector<std::string>>{argv});
        // A message on top of the command line would deliver the same request twice.
        EXPECT_TRUE(system.posted.empty());
        EXPECT_TRUE(system.sent.empty());
        // The wait only learns whether the program ended at its start: ten looks at most.
        EXPECT_EQ(system.pauses, c.afterPauses ? c.afterPauses : 10);
    }
}

TEST_F(MainProgramActionTest, TheMainProgramsActionWithoutOptionStartsIt)
{
    run({"Execute", kHub});
    run({"Execute", kHub, "StandbyImmediate", "dev1"});
    run({"Execute", kHub, "NoSuchOption", "dev1"});
    // One start for three commands: it belongs to the run without an option. Neither
    // "StandbyImmediate" nor an unknown option falls back to starting the main program.
    EXPECT_EQ(system.started, std::vector<std::vector<std::string>>{{"/opt/nemro/NemroStorageHub"}});
    EXPECT_TRUE(system.sent.empty());
}

} // namespace
} // namespace nsh::launcher::test
