// The optional actions: the maker's backup and sync programs and the outside backup
// application's editions, with and without their programs or library installed.
#include "LauncherFixture.h"

#include "launcher/ActionNemroBackup.h"
#include "platform/paths/RuntimePaths.h"

#include <fstream>
#include <sstream>

namespace nsh::launcher::test {
namespace {

// Runs launcher commands through run() and checks the answer lines together with what the fake
// system or the backup library's log recorded. Three groups of optional actions are covered, and
// each is found in its own way: by an install location in the registry, by a program file on a
// drive, or by a library that reports which editions are installed. A test first arranges that
// evidence, then checks that listing, details, options and execution agree with it. The recorded
// starts and the log grow during a test, so the checks compare either the whole record or one
// cleared just before.
const std::string kHub = "com.nemro.EventsActions.storagehub";
const std::string kCustom = "com.Nemro.EventsActions.CustomAction";
const std::string kBackup = "com.Nemro.EventsActions.NemroBackup";
const std::string kPro = "com.Nemro.EventsActions.KoboldBackupManagerPro";
const std::string kHome = "com.Nemro.EventsActions.KoboldBackupManagerHome";
const std::string kAssistant = "com.Nemro.EventsActions.KoboldAssistant";
const std::string kSync = "com.Nemro.EventsActions.NemroSync";
// The description file names an edition by this identifier, and the same text comes back in the
// log's "open" and "run" lines.
const std::string kHomeProduct = "A81F5E27-C93B-4d06-9E4A-2B7C05D8F16A";
const std::string kOk = "*OK*";

std::filesystem::path programFolder()
{
    return nsh::test::binaryFolder().parent_path() / "bin";
}

// A file that cannot be opened gives an empty string, not an error, so tests that need to know
// that no log was written check for the file itself.
std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- The maker's backup program ----

class NemroBackupTest : public LauncherFixture {
protected:
    // An ASSERT here leaves only this helper, not the calling test. Calling it again reuses the
    // key and replaces the location, which the tests rely on.
    void install(const std::wstring& location)
    {
        registry::RegistryKey key;
        ASSERT_EQ(registry::RegistryKey::create(registry::Hive::LocalMachine, kNemroBackupUninstallKey, key),
                  registry::Result::Success);
        ASSERT_EQ(key.setString(L"InstallLocation", location), registry::Result::Success);
    }
};

TEST_F(NemroBackupTest, TheInstallLocationGetsASeparatorBeforeTheFileName)
{
    for (const std::wstring location : {L"/opt/nemro-backup", L"/opt/nemro-backup/"}) {
        install(location);
        EXPECT_EQ(run({"GetActionDetails", kBackup}),
                  (Lines{kOk, "Nemro Backup", "\"/opt/nemro-backup/NemroBackup\"", "true"}));
    }
}

TEST_F(NemroBackupTest, OnlyADriveLetterOptionBecomesTheProgramsParameter)
{
    install(L"/opt/nemro-backup");
    // A letter counts when the option is just "F:" or ends in "(F:)", and it is passed on in upper
    // case. "My (old) disk (G:)" shows that only the last parentheses matter. Anything else must
    // keep the program from starting at all, so that stray text such as "--delete-all" never
    // reaches its command line.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Data (F:)", "/F:"},
        {"F:", "/F:"},
        {"f:", "/F:"},
        {"My (old) disk (G:)", "/G:"},
        {"F", std::nullopt},
        {"F:\\", std::nullopt},
        {"(F:) trailing", std::nullopt},
        {"--delete-all", std::nullopt},
        {"Data (1:)", std::nullopt},
        {"Data (F:", std::nullopt},
    };
    for (const auto& [option, parameter] : cases) {
        system.started.clear();
        run({"Execute", kBackup, option});
        if (parameter)
            EXPECT_EQ(system.started, (std::vector<std::vector<std::string>>{{"/opt/nemro-backup/NemroBackup", *parameter}}))
                << option;
        else
            EXPECT_TRUE(system.started.empty()) << option;
    }
    system.started.clear();
    // An empty option is not a malformed one: the program starts, without a parameter.
    run({"Execute", kBackup, ""});
    EXPECT_EQ(system.started, (std::vector<std::vector<std::string>>{{"/opt/nemro-backup/NemroBackup"}}));
}

TEST_F(NemroBackupTest, OptionsListRemovableAndFixedDrivesWithTheirLabels)
{
    install(L"/opt/nemro-backup");
    system.drives = {{"A", DriveKind::Removable, L""},
                     {"C", DriveKind::Fixed, L"System"},
                     {"D", DriveKind::Fixed, L""},
                     {"E", DriveKind::CdRom, L"DVD"},
                     {"F", DriveKind::Removable, L"Cl\u00e9"},
                     {"Z", DriveKind::Remote, L"Share"}};
    // The CD-ROM and network drives are left out, and a drive without a label shows only its
    // letter. A is given first but expected last. The accented label leaves as the single byte E9,
    // the ANSI form, not as UTF-8.
    EXPECT_EQ(run({"GetActionOptions", kBackup}), (Lines{kOk, "System (C:)", "D:", "Cl\xE9 (F:)", "A:"}));
}

TEST_F(NemroBackupTest, NotInstalledItIsNeitherListedNorRun)
{
    // The option is a valid drive, so only the missing installation can keep the program from
    // starting.
    run({"Execute", kBackup, "F:"});
    EXPECT_TRUE(system.started.empty());
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom}));
    install(L"/opt/nemro-backup");
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kBackup, kCustom}));
}

// ---- The sync program ----

class NemroSyncTest : public LauncherFixture {
protected:
    void SetUp() override
    {
        // Both drives have a folder but only E gets the program file, which lets the tests tell
        // the pressed drive from any drive that happens to carry the program.
        for (const char* letter : {"E", "F"})
            std::filesystem::create_directories(root.path() / "volumes" / letter);
        { std::ofstream(root.path() / "volumes" / "E" / "nemrosync") << "sync"; }
        system.disks[1] = {volume("vol-1", "E", root.path() / "volumes" / "E")};
        system.disks[2] = {volume("vol-2", "F", root.path() / "volumes" / "F")};
    }
    std::string program() const { return (root.path() / "volumes" / "E" / "nemrosync").string(); }
};

TEST_F(NemroSyncTest, OnlyTheProgramOnThePressedDriveRuns)
{
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kSync, kCustom}));
    // The details name no drive, and a press runs only the pressed drive's program: no drive's
    // program is shown as the one that would run.
    EXPECT_EQ(run({"GetActionDetails", kSync}), (Lines{kOk, "Nemro Sync", "", "true"}));
    EXPECT_EQ(run({"GetActionOptions", kSync}), Lines{kOk});

    // Disk 2 carries no sync program: the one on disk 1 is not started for it.
    run({"SetEventAction", "dev2", "Event_ButtonClicked", kSync, ""});
    run({"ExecuteForEvent", "dev2", "Event_ButtonClicked", "", "2"});
    // Without a disk number there is no pressed drive, so nothing runs even though drive E has the
    // program.
    run({"Execute", kSync});
    EXPECT_TRUE(system.started.empty());

    run({"SetEventAction", "dev1", "Event_ButtonClicked", kSync, ""});
    run({"ExecuteForEvent", "dev1", "Event_ButtonClicked", "", "1"});
    EXPECT_EQ(system.started, (std::vector<std::vector<std::string>>{{program(), "--start", "--skipInstaller"}}));
}

TEST_F(NemroSyncTest, AVolumeWithoutADriveLetterIsNotSearched)
{
    // The folder and the program file are still there; the missing letter alone takes the action
    // off the list.
    system.disks[1][0].info.letter.clear();
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom}));
}

// ---- The outside backup application ----

class KoboldBackupTest : public LauncherFixture {
protected:
    void SetUp() override { system.libraryPath = programFolder() / "libKBMExAPI.so"; }

    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the next command runs. Each call replaces the previous description.
    void describeInstalled(const std::string& json)
    {
        std::filesystem::create_directories(paths::serviceDataDirectory());
        std::ofstream(paths::serviceDataDirectory() / "KBMExAPI.json") << json;
    }
    std::string calls() const { return readFile(paths::serviceDataDirectory() / "KBMExAPI.log"); }
};

TEST_F(KoboldBackupTest, WithoutTheApplicationNoEditionIsOffered)
{
    // If the library file were missing, the checks below would pass for the wrong reason.
    ASSERT_TRUE(std::filesystem::exists(system.libraryPath));
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom}));
    for (const std::string& id : {kPro, kHome, kAssistant}) {
        EXPECT_EQ(run({"GetActionOptions", id}), Lines{kOk}) << id;
        EXPECT_EQ(run({"GetActionDetails", id}), Lines{kOk}) << id;
        run({"Execute", id, ""});
    }
    EXPECT_FALSE(std::filesystem::exists(paths::serviceDataDirectory() / "KBMExAPI.log"));

    // A library file that is absent, or one named without a folder, is never loaded.
    describeInstalled(R"({"editions": [{"product": ")" + kHomeProduct + R"(", "jobs": []}]})");
    // The description now names an installed edition, so the library path is the only thing left
    // that can keep it off the list.
    system.libraryPath = root.path() / "missing" / "libKBMExAPI.so";
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom}));
    system.libraryPath = "libKBMExAPI.so";
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom}));
}

TEST_F(KoboldBackupTest, AnInstalledEditionListsItsJobsAndOpensOrRunsThem)
{
    describeInstalled(R"({"editions": [{"product": ")" + kHomeProduct
                      + R"(", "jobs": ["Daily", "Fotos \u00d6l \u65e5\u672c"]}]})");
    const std::string nonAscii = "Fotos \xC3\x96l \xE6\x97\xA5\xE6\x9C\xAC";
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kHome, kCustom}));
    EXPECT_EQ(run({"GetActionOptions", kHome}), (Lines{kOk, "Daily", nonAscii}));
    EXPECT_EQ(run({"GetActionDetails", kHome}), (Lines{kOk, "Kobold Backup Manager Home", "", "true"}));
    // An edition that is known but not installed answers with the bare success line, without
    // options.
    EXPECT_EQ(run({"GetActionOptions", kPro}), Lines{kOk});

    // An empty option opens the application, while a job name runs that job; the log keeps both
    // calls in order.
    run({"Execute", kHome, ""});
    run({"Execute", kHome, "Daily"});
    EXPECT_EQ(calls(), "open " + kHomeProduct + " interactive=1 uid=1000 session=1\n"
                  "run " + kHomeProduct + " Daily reserved=0 interactive=1 uid=1000 session=1\n");
}

TEST_F(KoboldBackupTest, AJobNameKeepsItsEncodingFromListingToRunning)
{
    describeInstalled(R"({"editions": [{"product": ")" + kHomeProduct + R"(", "jobs": ["Fotos \u00d6l \u65e5\u672c"]}]})");
    Lines options = run({"GetActionOptions", kHome});
    // options[1] is read below, so a short answer has to end the test here.
    ASSERT_EQ(options.size(), 2u);
    // The panel stores the option as listed; the button event then runs that very job.
    EXPECT_EQ(run({"SetEventAction", "devH", "Event_ButtonClicked", kHome, options[1]}), Lines{kOk});
    // The registry holds the real characters, so the option's bytes were read as UTF-8. Read as
    // ANSI, each byte would have become a character of its own.
    EXPECT_EQ(stored(L"devH\\Event_ButtonClicked", L"options"), L"Fotos \u00d6l \u65e5\u672c");
    EXPECT_EQ(run({"GetEventAction", "devH", "Event_ButtonClicked", ""}), (Lines{kOk, kHome, options[1]}));
    run({"ExecuteForEvent", "devH", "Event_ButtonClicked", "", "4"});
    EXPECT_EQ(calls(), "run " + kHomeProduct + " " + options[1] + " reserved=0 interactive=1 uid=1000 session=1\n");

    // A word that is not UTF-8 runs nothing.
    run({"Execute", kHome, "Fotos \xD6l"});
    EXPECT_EQ(calls(), "run " + kHomeProduct + " " + options[1] + " reserved=0 interactive=1 uid=1000 session=1\n");
}

TEST_F(KoboldBackupTest, WithoutAConsoleUserNothingOpensOrRuns)
{
    describeInstalled(R"({"editions": [{"product": ")" + kHomeProduct + R"(", "jobs": ["Daily"]}]})");
    // The edition stays installed and the job exists, so only the missing user can stop the two
    // commands.
    system.user.reset();
    run({"Execute", kHome, ""});
    run({"Execute", kHome, "Daily"});
    EXPECT_FALSE(std::filesystem::exists(paths::serviceDataDirectory() / "KBMExAPI.log"));
}

TEST_F(KoboldBackupTest, AMissingExportMakesItsOperationDoNothing)
{
    system.libraryPath = nsh::test::binaryFolder() / "libKbmWithoutRunJob.so";
    // No description is written here: this library itself reports all three editions as installed.
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kPro, kHome, kAssistant, kCustom}));
    EXPECT_EQ(run({"GetActionOptions", kAssistant}), (Lines{kOk, "Only job"}));
    run({"Execute", kAssistant, "Only job"}); // no KBM_RunJob: nothing happens, nothing breaks

    // Without the export that tells whether an edition is installed, every edition counts as
    // absent.
    system.libraryPath = nsh::test::binaryFolder() / "libKbmWithoutIsInstalled.so";
    EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom}));
    EXPECT_EQ(run({"GetActionOptions", kPro}), Lines{kOk});
}

TEST_F(KoboldBackupTest, ABrokenDescriptionMeansNotInstalled)
{
    // The cases go from no text and cut-off JSON to valid JSON of the wrong shape: an array at the
    // top, a number for the list, a number for the product. Each must read as "not installed" and
    // leave the rest of the list intact.
    for (const std::string json : {"", "{", "[]", R"({"editions": 5})", R"({"editions": [{"product": 7}]})"}) {
        describeInstalled(json);
        EXPECT_EQ(run({"GetActionsList"}), (Lines{kHub, kCustom})) << json;
    }
}

} // namespace
} // namespace nsh::launcher::test
