// The launcher program itself: answer bytes with CR LF, exit codes, one command per start.
#include "LauncherRun.h"
#include "platform/paths/RuntimePaths.h"
#include "launcher/ActionNemroBackup.h"
#include "platform/registry/RegistryKey.h"
#include "platform/system/AnsiCodePage.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"
#include "support/TestAccount.h"
#include "support/WaitFor.h"
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using nsh::launcher::test::LauncherRun;
using nsh::launcher::test::runLauncher;

TEST(LauncherProgramTest, AnswersEndInCrLfAndTheExitCodeIsZero)
{
    nsh::test::TempRoot root;
    struct Case {
        std::vector<std::string> words;
        std::string output;
    } cases[] = {
        {{}, ""},
        {{"SetEcoStatus", "SN 1", "1", "10"}, "*OK*\r\n"},
        {{"GetEcoStatus", "SN 1"}, "*OK*\r\n1\r\n10\r\n"},
        {{"GetButtonStatus", "SN 1"}, "*OK*\r\n\r\n"},
        {{"getecostatus", "SN 1"}, ""},
        {{"SetEcoStatus", "SN 1"}, "*FAILED*\r\n"},
        {{"GetActionsList"}, "com.nemro.EventsActions.storagehub\r\ncom.Nemro.EventsActions.CustomAction\r\n"},
        {{"GetActionDetails", "com.Nemro.EventsActions.CustomAction"}, "*OK*\r\nCustom Action\r\n\r\ntrue\r\n"},
        {{"GetBlinkPreference"}, "*OK*\r\n"},
        // One command per start: the second command word is only an ignored argument.
        {{"GetBlinkPreference", "GetActionsList"}, "*OK*\r\n"},
    };
    for (const Case& c : cases) {
        LauncherRun run = runLauncher(c.words);
        EXPECT_EQ(run.exitCode, 0) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(run.output, c.output) << (c.words.empty() ? "" : c.words[0]);
    }
}

TEST(LauncherProgramTest, WithoutStandardOutputNothingRuns)
{
    nsh::test::TempRoot root;
    LauncherRun closed = runLauncher({"SetEcoStatus", "SN9", "1", "10"}, true);
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_EQ(runLauncher({"GetEcoStatus", "SN9"}).output, "*OK*\r\n\r\n\r\n");
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LauncherProgramTest, KeysAndValuesAreAnsiTextOfTheMachinesCodePage)
{
    nsh::test::TempRoot root;
    // Windows-1252 by default: 0xE9 is "é", 0x80 the euro sign.
    EXPECT_EQ(runLauncher({"SetBuzzerStatus", "Disque \xE9t\xE9", "\x80"}).output, "*OK*\r\n");
    EXPECT_EQ(runLauncher({"GetBuzzerStatus", "Disque \xE9t\xE9"}).output, "*OK*\r\n\x80\r\n");
    // 0x81 has no character in Windows-1252: the word is refused rather than stored garbled.
    EXPECT_EQ(runLauncher({"SetBuzzerStatus", "SN\x81", "1"}).output, "*FAILED*\r\n");
}

TEST(LauncherProgramTest, TheInstalledBackupApplicationIsListedOpenedAndRun)
{
    nsh::test::TempRoot root;
    const std::string home = "com.Nemro.EventsActions.KoboldBackupManagerHome";
    const std::string product = "A81F5E27-C93B-4d06-9E4A-2B7C05D8F16A";
    std::filesystem::create_directories(nsh::paths::serviceDataDirectory());
    std::ofstream(nsh::paths::serviceDataDirectory() / "KBMExAPI.json")
        << R"({"editions": [{"product": ")" << product << R"(", "jobs": ["Daily"]}]})";
    EXPECT_EQ(runLauncher({"GetActionsList"}).output,
              "com.nemro.EventsActions.storagehub\r\n" + home + "\r\ncom.Nemro.EventsActions.CustomAction\r\n");
    EXPECT_EQ(runLauncher({"GetActionOptions", home}).output, "*OK*\r\nDaily\r\n");
    EXPECT_EQ(runLauncher({"Execute", home, ""}).output, "");
    EXPECT_EQ(runLauncher({"Execute", home, "Daily"}).output, "");
    std::string uid = std::to_string(getuid());
    std::string calls = readFile(nsh::paths::serviceDataDirectory() / "KBMExAPI.log");
    EXPECT_NE(calls.find("open " + product + " interactive=1 uid=" + uid), std::string::npos) << calls;
    EXPECT_NE(calls.find("run " + product + " Daily reserved=0 interactive=1 uid=" + uid), std::string::npos) << calls;
}

TEST(LauncherProgramTest, ACustomActionStartsTheStoredProgramDetached)
{
    nsh::test::TempRoot root;
    std::filesystem::path marker = root.path() / "marker";
    std::filesystem::path script = root.path() / "my tool";
    std::ofstream(script) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EXPECT_EQ(runLauncher({"Execute", "com.Nemro.EventsActions.CustomAction", script.string()}).exitCode, 0);
    ASSERT_TRUE(nsh::test::waitForFile(marker));
    EXPECT_EQ(readFile(marker), "started\n");
}

// A custom action under a folder with "é" runs from a press, whether the path was stored in the
// code page (the panel's word now) or as the UTF-8 bytes that earlier panels sent, which also
// read back as they were stored.
TEST(LauncherProgramTest, ACustomActionWithAnAccentedPathRunsOnItsEvent)
{
    nsh::test::TempRoot root;
    std::filesystem::path folder = root.path() / "d\u00e9";
    std::filesystem::create_directories(folder);
    std::filesystem::path marker = root.path() / "marker";
    std::filesystem::path script = folder / "run.sh";
    std::ofstream(script) << "#!/bin/sh\necho started >> '" << marker.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string ansi = root.path().string() + "/d\xE9/run.sh";
    const std::string earlier = script.string();
    for (const std::string& word : {ansi, earlier}) {
        std::filesystem::remove(marker);
        EXPECT_EQ(runLauncher({"SetEventAction", "devK", "Event_ButtonClicked", "com.Nemro.EventsActions.CustomAction",
                               word})
                      .output,
                  "*OK*\r\n");
        EXPECT_EQ(runLauncher({"GetEventAction", "devK", "Event_ButtonClicked", "not_encrypted"}).output,
                  "*OK*\r\ncom.Nemro.EventsActions.CustomAction\r\n" + word + "\r\n");
        EXPECT_EQ(runLauncher({"ExecuteForEvent", "devK", "Event_ButtonClicked", "not_encrypted", "1"}).exitCode, 0);
        ASSERT_TRUE(nsh::test::waitForFile(marker)) << word;
    }
}

// A main program that ends at its start with a failure (it could not have its folder) shows no
// window: the launcher stops waiting for it and ends with the program's exit status.
TEST(LauncherProgramTest, APanelRequestPassesOnTheExitStatusOfAMainProgramThatEndedAtItsStart)
{
    nsh::test::TempRoot root;
    std::filesystem::path folder = root.path() / "installed";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(nsh::launcher::test::builtLauncher(), folder / "nemro_ea_launcher");
    struct Case {
        const char* script;
        int exitCode;
    } cases[] = {
        {"#!/bin/sh\necho 'NemroStorageHub: cannot start' >&2\nexit 5\n", 5},
        {"#!/bin/sh\nexit 0\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::filesystem::remove(folder / "NemroStorageHub");
        std::ofstream(folder / "NemroStorageHub") << c.script;
        std::filesystem::permissions(folder / "NemroStorageHub", std::filesystem::perms::owner_all);
        LauncherRun run = runLauncher({"Execute", "com.nemro.EventsActions.storagehub", "ShowInfo", "NM104C000001"}, false,
                                      folder / "nemro_ea_launcher");
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output, "");
    }
}

} // namespace

namespace {

// The launcher runs as the console user, never as the owner of the machine hive: every other user
// reads the machine's settings (the installed backup program, the code page) from it.
TEST(LauncherProgramTest, AnotherUserReadsTheMachineSettings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TempRoot root;
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    std::filesystem::create_directory(root.path() / "home");
    ASSERT_EQ(chmod((root.path() / "home").c_str(), 01777), 0);
    auto answer = [](const std::string& joined) {
        std::vector<std::string> words;
        std::stringstream in(joined);
        for (std::string w; std::getline(in, w, '\t');)
            words.push_back(w);
        std::string expected = words.back();
        words.pop_back();
        return runLauncher(words).output == expected ? 0 : 1;
    };
    nsh::test::OtherUserAgent nobody(65534, {answer});
    nsh::test::OtherUserAgent second(account.uid(), {answer});
    {
        using namespace nsh::registry;
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, nsh::launcher::kNemroBackupUninstallKey, key),
                  Result::Success);
        ASSERT_EQ(key.setString(L"InstallLocation", L"/opt/nemro backup"), Result::Success);
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, nsh::system::kCodePageKey, key), Result::Success);
        ASSERT_EQ(key.setString(nsh::system::kAnsiCodePageValue, L"1250"), Result::Success);
    }
    const std::string list = "com.nemro.EventsActions.storagehub\r\ncom.Nemro.EventsActions.NemroBackup\r\n"
                             "com.Nemro.EventsActions.CustomAction\r\n";
    // 0x8D is a letter in Windows-1250 and none in 1252; 0x83 the other way round.
    const std::string cases[] = {
        "GetActionsList\t" + list,
        "SetBuzzerStatus\tSN\x8D\t1\t*OK*\r\n",
        "GetBuzzerStatus\tSN\x8D\t*OK*\r\n1\r\n",
        "SetBuzzerStatus\tSN\x83\t1\t*FAILED*\r\n",
    };
    for (const std::string& c : cases) {
        EXPECT_EQ(nobody.run(0, c), 0) << c;
        EXPECT_EQ(second.run(0, c), 0) << c;
    }
}

} // namespace
