// The launcher client: how each operation judges the answer (through a scripted runner), and real
// runs of the tests' fake launcher: long answers, lingering grandchildren, parallel calls, no
// console user, a missing or hung launcher, and the console user's identity.
#include "common/system/DebugLog.h"
#include "common/system/LauncherClient.h"
#include "platform/shell/ShellFolders.h"
#include "support/ConsoleFixture.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One operation called with fixed arguments, its outcome written as one text.
struct Operation {
    // The key by which a JudgeCase finds its operation, so it must be unique in the list.
    const char* name;
    Lines words; // what it must pass to the launcher
    // Turns results of different signatures into one text, such as "1|act|opt", so that a single
    // table can hold the expected outcomes.
    std::function<std::string()> call;
};

// Puts commas between the lines. An empty list and a list with one empty line both give an empty
// text.
std::string joined(const Lines& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += (i ? "," : "") + lines[i];
    return text;
}

// Output arguments start as "stale", and the flag as true, so that an operation which fails
// without clearing them is noticed: a failed GetEventAction must read "0||", not "0|stale|stale".
// Success comes first as 1 or 0. ExecuteForEvent returns nothing, so its text is fixed and only
// the words it passes are really tested.
std::vector<Operation> operations()
{
    return {
        {"GetActionsList", {"GetActionsList"}, [] {
             Lines list = {"stale"};
             launcherGetActionsList(list);
             return joined(list);
         }},
        {"GetActionOptions", {"GetActionOptions", "act"}, [] {
             Lines list = {"stale"};
             bool ok = launcherGetActionOptions("act", list);
             return std::to_string(ok) + "|" + joined(list);
         }},
        {"GetActionDetails", {"GetActionDetails", "act"}, [] {
             std::string name = "stale", program = "stale";
             bool flag = true;
             bool ok = launcherGetActionDetails("act", name, program, flag);
             return std::to_string(ok) + "|" + name + "|" + program + "|" + std::to_string(flag);
         }},
        {"ExecuteForEvent", {"ExecuteForEvent", "DEV", "Event_ButtonClicked", "encrypted", "3"}, [] {
             launcherExecuteForEvent("DEV", "Event_ButtonClicked", "encrypted", "3");
             return std::string("done");
         }},
        {"Execute", {"Execute", "com.nemro.EventsActions.storagehub", "ShowInfo", "DEV"}, [] {
             return std::to_string(launcherExecute("com.nemro.EventsActions.storagehub", {"ShowInfo", "DEV"}));
         }},
        {"GetEventAction", {"GetEventAction", "DEV", "Event_ButtonClicked_Long", "not_encrypted"}, [] {
             std::string action = "stale", option = "stale";
             bool ok = launcherGetEventAction("DEV", "Event_ButtonClicked_Long", "not_encrypted", action, option);
             return std::to_string(ok) + "|" + action + "|" + option;
         }},
        {"SetEventAction", {"SetEventAction", "DEV", "Event_ButtonClicked", "act", "opt"}, [] {
             return std::to_string(launcherSetEventAction("DEV", "Event_ButtonClicked", "act", "opt"));
         }},
        {"GetEcoStatus", {"GetEcoStatus", "DEV"}, [] {
             std::string status = "stale", time = "stale";
             bool ok = launcherGetEcoStatus("DEV", status, time);
             return std::to_string(ok) + "|" + status + "|" + time;
         }},
        {"SetEcoStatus", {"SetEcoStatus", "DEV", "1", "20"}, [] {
             return std::to_string(launcherSetEcoStatus("DEV", "1", "20"));
         }},
        {"GetBuzzerStatus", {"GetBuzzerStatus", "DEV"}, [] {
             std::string status = "stale";
             bool ok = launcherGetBuzzerStatus("DEV", status);
             return std::to_string(ok) + "|" + status;
         }},
        {"SetBuzzerStatus", {"SetBuzzerStatus", "DEV", "0"}, [] {
             return std::to_string(launcherSetBuzzerStatus("DEV", "0"));
         }},
        {"GetButtonStatus", {"GetButtonStatus", "DEV"}, [] {
             std::string status = "stale";
             bool ok = launcherGetButtonStatus("DEV", status);
             return std::to_string(ok) + "|" + status;
         }},
        {"SetButtonStatus", {"SetButtonStatus", "DEV", "yes"}, [] {
             return std::to_string(launcherSetButtonStatus("DEV", "yes"));
         }},
        {"GetBlinkPreference", {"GetBlinkPreference"}, [] { return std::to_string(launcherGetBlinkPreference()); }},
    };
}

// One scripted answer and the text the operation must make of it; an operation may have several
// cases.
struct JudgeCase {
    const char* operation;
    Lines answer;
    const char* outcome;
};

// Puts a function in the place of the launcher, so no process starts: it records the words it is
// given and answers with m_answer.
class ScriptedLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The function holds a pointer to this fixture, so TearDown has to take it out before the
        // fixture is destroyed. It appends to the caller's list and does not clear it.
        setLauncherRunner([this](const Lines& words, Lines& lines) {
            m_words = words;
            lines.insert(lines.end(), m_answer.begin(), m_answer.end());
        });
    }
    void TearDown() override { setLauncherRunner(nullptr); }

    Lines m_answer;
    Lines m_words;
};

TEST_F(ScriptedLauncherTest, EachOperationJudgesItsAnswer)
{
    // The mark matches in either letter case but not with a blank beside it. Operations that read
    // values want it on the first line and enough lines after it: "*OK*", "1" is too short for
    // GetEcoStatus, which needs two values. The Set operations accept the mark on any line, so
    // "noise", "*OK*" succeeds. GetActionOptions drops the mark on success but hands over the
    // whole answer on failure, whereas the other value readers clear their outputs. Execute
    // reports success whatever comes back.
    const JudgeCase cases[] = {
        {"GetActionsList", {"com.nemro.EventsActions.storagehub", "com.Nemro.EventsActions.CustomAction"},
         "com.nemro.EventsActions.storagehub,com.Nemro.EventsActions.CustomAction"},
        {"GetActionsList", {}, ""},
        {"GetActionOptions", {"*OK*", "LockUnlock", "ShowInfo"}, "1|LockUnlock,ShowInfo"},
        {"GetActionOptions", {"*ok*", "ShowInfo"}, "1|ShowInfo"},
        {"GetActionOptions", {"*OK*"}, "1|"},
        {"GetActionOptions", {"*OK* ", "ShowInfo"}, "0|*OK* ,ShowInfo"},
        {"GetActionOptions", {"*FAILED*"}, "0|*FAILED*"},
        {"GetActionOptions", {}, "0|"},
        {"GetActionDetails", {"*OK*", "Nemro Backup", "\"/opt/backup/run\"", "TRUE"}, "1|Nemro Backup|\"/opt/backup/run\"|1"},
        {"GetActionDetails", {"*Ok*", "Kobold", "", "false"}, "1|Kobold||0"},
        {"GetActionDetails", {"*OK*", "Custom", "true"}, "0|||0"},
        {"GetActionDetails", {"x", "*OK*", "a", "b", "true"}, "0|||0"},
        {"ExecuteForEvent", {"*FAILED*"}, "done"},
        {"Execute", {}, "1"},
        {"Execute", {"*FAILED*"}, "1"},
        {"GetEventAction", {"*OK*", "com.nemro.EventsActions.storagehub", "LockUnlock"},
         "1|com.nemro.EventsActions.storagehub|LockUnlock"},
        {"GetEventAction", {"*OK*", "", ""}, "1||"},
        {"GetEventAction", {"*OK*", "act"}, "0||"},
        {"GetEventAction", {"*FAILED*", "a", "b"}, "0||"},
        {"SetEventAction", {"noise", "*OK*"}, "1"},
        {"SetEventAction", {"*OK* "}, "0"},
        {"SetEventAction", {"*FAILED*"}, "0"},
        {"SetEventAction", {}, "0"},
        {"GetEcoStatus", {"*OK*", "1", "20"}, "1|1|20"},
        {"GetEcoStatus", {"*OK*", "1"}, "0||"},
        {"SetEcoStatus", {"*ok*"}, "1"},
        {"SetEcoStatus", {""}, "0"},
        {"GetBuzzerStatus", {"*OK*", "1"}, "1|1"},
        {"GetBuzzerStatus", {"*OK*"}, "0|"},
        {"SetBuzzerStatus", {"a", "b", "*OK*"}, "1"},
        {"GetButtonStatus", {"*OK*", ""}, "1|"},
        {"GetButtonStatus", {" *OK*", "yes"}, "0|"},
        {"SetButtonStatus", {"*FAILED*", "*OK*"}, "1"},
        {"GetBlinkPreference", {"*OK*"}, "1"},
        {"GetBlinkPreference", {"*FAILED*"}, "0"},
        {"GetBlinkPreference", {"", "*OK*"}, "0"},
        {"GetBlinkPreference", {}, "0"},
    };
    auto ops = operations();
    for (const auto& c : cases) {
        // Making a std::string compares the names as text; two plain char pointers would be
        // compared by address.
        auto op = std::find_if(ops.begin(), ops.end(), [&](const Operation& o) { return o.name == std::string(c.operation); });
        // Stops at a misspelled name before the end iterator is dereferenced.
        ASSERT_NE(op, ops.end()) << c.operation;
        m_answer = c.answer;
        // Without this, the words of the case before could satisfy the check below.
        m_words.clear();
        EXPECT_EQ(op->call(), c.outcome) << c.operation << " answered " << joined(c.answer);
        EXPECT_EQ(m_words, op->words) << c.operation;
    }
}

// The programs hold UTF-8 and the launcher takes options in the ANSI code page (Windows-1252
// here), the outside backup application's job names excepted: what the launcher cannot carry is
// refused before it runs, and answers come back as UTF-8, values stored by earlier versions (the
// panels' UTF-8 bytes) included.
TEST_F(ScriptedLauncherTest, OptionsCrossInTheLaunchersCodePage)
{
    const std::string custom = "com.Nemro.EventsActions.CustomAction";
    const std::string kobold = "com.Nemro.EventsActions.KoboldBackupManagerHome";
    const struct {
        std::string action, option;
        bool stored;
        std::string word; // what reaches the launcher; nothing when it is not run
    } stores[] = {
        {custom, "/m/d\u00e9/run.sh", true, "/m/d\xE9/run.sh"},
        {custom, "/m/M\u00fcll/run.sh", true, "/m/M\xFCll/run.sh"},
        {custom, "/m/plain/run.sh", true, "/m/plain/run.sh"},
        {custom, "/m/\u4e2d/run.sh", false, ""},
        {custom, "/m/\xFF/run.sh", false, ""},
        {"com.Nemro.EventsActions.NemroBackup", "Vid\u00e9os (F:)", true, "Vid\xE9os (F:)"},
        {kobold, "T\u00e2che \u4e2d", true, "T\u00e2che \u4e2d"},
    };
    for (const auto& c : stores) {
        // The launcher would accept even the refused options, so a false result can only come from
        // the client's own check.
        m_answer = {"*OK*"};
        m_words.clear();
        EXPECT_EQ(launcherSetEventAction("DEV", "Event_ButtonClicked", c.action, c.option), c.stored) << c.option;
        // Stays empty for a refused option: together with the cleared m_words this proves that the
        // runner was not called.
        Lines expected;
        if (c.stored)
            expected = {"SetEventAction", "DEV", "Event_ButtonClicked", c.action, c.word};
        EXPECT_EQ(m_words, expected) << c.option;
    }

    const struct {
        std::string action, line, option;
    } reads[] = {
        {custom, "/m/d\xE9/run.sh", "/m/d\u00e9/run.sh"},
        {custom, "/m/d\xC3\xA9/run.sh", "/m/d\u00e9/run.sh"}, // stored by an earlier version
        {custom, "/m/\xE4\xB8\xAD/run.sh", "/m/\u4e2d/run.sh"},
        {custom, "x\x81", "x\uFFFD"},
        {kobold, "T\u00e2che", "T\u00e2che"},
    };
    for (const auto& c : reads) {
        // The caller does not name an action here; it is learned from the answer's second line,
        // ahead of the option.
        m_answer = {"*OK*", c.action, c.line};
        std::string action, option;
        EXPECT_TRUE(launcherGetEventAction("DEV", "Event_ButtonClicked", "", action, option));
        EXPECT_EQ(option, c.option) << c.line;
    }

    m_answer = {"*OK*", "Vid\xE9os (F:)", "C:"};
    Lines options;
    EXPECT_TRUE(launcherGetActionOptions("com.Nemro.EventsActions.NemroBackup", options));
    EXPECT_EQ(options, (Lines{"Vid\u00e9os (F:)", "C:"}));
    // The list still holds the two options from before, so this also shows that they are replaced
    // and not added to.
    m_answer = {"*OK*", "T\u00e2che"};
    EXPECT_TRUE(launcherGetActionOptions(kobold, options));
    EXPECT_EQ(options, (Lines{"T\u00e2che"}));
}

TEST(LauncherAnswerTest, LinesAreCutAtLineFeeds)
{
    // A line feed ends a line and takes at most one carriage return with it: "a\r\r\n" leaves
    // "a\r". Text after the last line feed still counts as a line, with its carriage return kept.
    // An empty answer has no lines, but a lone line end makes one empty line.
    const std::pair<std::string, Lines> cases[] = {
        {"*OK*\r\n1\r\n20\r\n", {"*OK*", "1", "20"}},
        {"*OK*\r\n\r\nLockUnlock\r\n", {"*OK*", "", "LockUnlock"}},
        {"*OK*\r\nlast", {"*OK*", "last"}},
        {"unix\nends\n", {"unix", "ends"}},
        {"\r\n", {""}},
        {"", {}},
        {"a\r\r\nb\r", {"a\r", "b\r"}},
    };
    for (const auto& [answer, lines] : cases)
        EXPECT_EQ(splitLauncherAnswer(answer), lines) << answer;
}

TEST(LauncherAnswerTest, TheLoggedCommandLineQuotesEveryArgument)
{
    // The operation's name stands bare; the program and the arguments after the name are quoted,
    // even an empty one.
    EXPECT_EQ(launcherCommandLine("/opt/nsh/nemro_ea_launcher", {"SetEcoStatus", "DEV 1", "1", ""}),
              "\"/opt/nsh/nemro_ea_launcher\" SetEcoStatus \"DEV 1\" \"1\" \"\"");
    // The default location, which holds as long as no test has left its own program set.
    EXPECT_EQ(launcherProgram(), nsh::shell::moduleFolder() / "nemro_ea_launcher");
}

// Real runs of the fake launcher, as the caller's own user unless a test publishes a session.
class FakeLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setLauncherProgram(nsh::test::binaryFolder() / "fake_ea_launcher");
        setLogFileName(kLogFileName);
        fs::create_directories(nsh::shell::desktopFolder());
        setLogEnabled(true);
    }
    // Program, time-out and switch outlive the fixture, so they are put back for the tests that
    // follow. An empty path brings back the default program.
    void TearDown() override
    {
        setLogEnabled(false);
        setLauncherProgram({});
        setLauncherTimeout(kDefaultLauncherTimeout);
    }

    std::string log() const
    {
        std::ifstream in(nsh::shell::desktopFolder() / kLogFileName);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts from an empty list, so an empty result means that the call delivered nothing.
    static Lines run(const Lines& words)
    {
        Lines lines;
        runEaLauncherCommand(words, lines);
        return lines;
    }

    nsh::test::TempRoot root;
    // Must stay below root: members are built in the order they are declared, and this one needs
    // root's path.
    nsh::test::LogindFixture logind{root.path() / "logind"};
};

TEST_F(FakeLauncherTest, ArgumentsArriveAsTheyWereGiven)
{
    // The first argument holds quotes and a blank and would fall into two if a command line were
    // put together and parsed again. It arrives as one, so the quoted text in the log is not what
    // starts the program.
    EXPECT_EQ(run({"Echo", "SERIAL\" \"Execute", "two words", ""}), (Lines{"SERIAL\" \"Execute", "two words", ""}));
    EXPECT_NE(log().find("] path :\"" + (nsh::test::binaryFolder() / "fake_ea_launcher").string()
                         + "\" Echo \"SERIAL\" \"Execute\" \"two words\" \"\"\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(run({"Raw", "*OK*\r\n\r\nno line feed"}), (Lines{"*OK*", "", "no line feed"}));
    EXPECT_EQ(run({"Quiet"}), Lines{});
}

TEST_F(FakeLauncherTest, ALongAnswerIsReadWhole)
{
    // A Linux pipe holds 64 KiB by default. A caller that read only after the launcher's exit
    // would leave it blocked on a full pipe, so reading has to go on while it runs.
    Lines lines = run({"Big", "65536"});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "*END*");
    size_t bytes = 0;
    // Leaves out the closing "*END*". The numbered lines show a gap or a change of order at the
    // first line concerned.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        char expected[64];
        snprintf(expected, sizeof expected, "line %06zu of the long answer", i);
        ASSERT_EQ(lines[i], expected);
        // The two bytes are the line end that was cut off, so the sum can be held against the size
        // asked for.
        bytes += lines[i].size() + 2;
    }
    EXPECT_GE(bytes, 65536u);
}

// An answer is kept up to 16 MiB; what comes beyond is read and dropped.
TEST_F(FakeLauncherTest, AnAnswerIsKeptUpToSixteenMebibytes)
{
    constexpr size_t kSixteenMiB = 16 * 1024 * 1024;
    // The bound itself and one byte more: 16777216 bytes are kept whole, and of 16777217 the last
    // is dropped without failing the call.
    const std::pair<size_t, size_t> cases[] = {{kSixteenMiB, kSixteenMiB}, {kSixteenMiB + 1, kSixteenMiB}};
    for (const auto& [sent, kept] : cases) {
        Lines lines = run({"Bytes", std::to_string(sent)});
        ASSERT_EQ(lines.size(), 1u) << sent;
        EXPECT_EQ(lines[0].size(), kept) << sent;
    }
}

TEST_F(FakeLauncherTest, AGrandchildHoldingThePipeDoesNotHoldTheCall)
{
    // Were the call to wait for the pipe's end, it would run into this time-out and come back empty.
    setLauncherTimeout(std::chrono::seconds(20));
    // The launcher exits while its own child keeps the writing end open, so the call has to end
    // with the launcher's exit and not with the end of the pipe.
    Lines lines = run({"Linger"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "*OK*");
    pid_t grandchild = static_cast<pid_t>(std::stol(lines[1]));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(grandchild, 0), 0); // still there, still holding the pipe
    kill(grandchild, SIGKILL);
}

TEST_F(FakeLauncherTest, TwoCallsRunAtOnce)
{
    // Each run answers only while the other one runs too.
    fs::path meeting = root.path() / "meeting";
    fs::create_directory(meeting);
    Lines first, second;
    // Both calls get the same folder and the two names in swapped order. If the client ran one
    // call at a time, the first would wait for a partner that could not start.
    std::thread a([&] { runEaLauncherCommand({"Meet", meeting.string(), "a", "b"}, first); });
    std::thread b([&] { runEaLauncherCommand({"Meet", meeting.string(), "b", "a"}, second); });
    a.join();
    b.join();
    EXPECT_EQ(first, (Lines{"*OK*", "met"}));
    EXPECT_EQ(second, (Lines{"*OK*", "met"}));
}

TEST_F(FakeLauncherTest, NobodyAtTheConsoleMeansNoRun)
{
    // An empty answer alone could also come from a launcher that ran and failed; this file would
    // betray that it ran.
    fs::path mark = root.path() / "ran";
    for (const wchar_t* state : {L"loggedoff", L"disconnected"}) {
        // The session still names a user, so it is the state that must make the client treat the
        // console as empty.
        nsh::test::publishSimulatorSession(static_cast<uint32_t>(getpid()), 1, L"nobody", 65534, state);
        EXPECT_EQ(consoleSessionUserName(), "");
        EXPECT_FALSE(findConsoleUserToken());
        EXPECT_EQ(run({"Touch", mark.string()}), Lines{});
        EXPECT_FALSE(fs::exists(mark));
    }
    // Every operation then fails, except Execute, which is never judged.
    EXPECT_FALSE(launcherGetBlinkPreference());
    std::string status = "stale";
    EXPECT_FALSE(launcherGetButtonStatus("DEV", status));
    EXPECT_EQ(status, "");
    EXPECT_TRUE(launcherExecute("act", {}));
}

TEST_F(FakeLauncherTest, AMissingLauncherIsLoggedWithItsErrorCode)
{
    setLauncherProgram(root.path() / "nemro_ea_launcher");
    EXPECT_EQ(run({"GetActionsList"}), Lines{});
    // The entry consists of the bare error number; 2 is ENOENT, no such file.
    EXPECT_NE(log().find("] 2\n\n"), std::string::npos) << log();
}

TEST_F(FakeLauncherTest, AHungLauncherIsKilledAtTheTimeOut)
{
    // Long enough for the fake to start and write its pid on a loaded machine.
    setLauncherTimeout(std::chrono::milliseconds(2000));
    fs::path pidFile = root.path() / "hung.pid";
    EXPECT_EQ(run({"Hang", pidFile.string()}), Lines{}); // its "*OK*" does not count
    ASSERT_TRUE(fs::exists(pidFile));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // kill with pid 0 would address the test's own process group, so an unread pid must stop the
    // test here.
    ASSERT_GT(pid, 0);
    // A process that was killed but not waited for remains as a zombie, and signal 0 would still
    // find it. ESRCH therefore proves both steps.
    EXPECT_EQ(kill(pid, 0), -1); // killed and reaped
    EXPECT_EQ(errno, ESRCH);
    EXPECT_NE(log().find("did not end within 2000 ms and was killed"), std::string::npos) << log();
}

TEST_F(FakeLauncherTest, TheLauncherRunsAsTheConsoleUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "starting a program as another user needs root";
    // A copy of the fake that the unprivileged user may run, whatever the build folder allows.
    fs::path shared = root.path() / "shared";
    fs::create_directory(shared);
    // The other user needs search permission on each folder down to the program, and a temporary
    // root may be closed to others.
    chmod(root.path().c_str(), 0755);
    chmod(shared.c_str(), 0755);
    fs::copy_file(nsh::test::binaryFolder() / "fake_ea_launcher", shared / "nemro_ea_launcher");
    chmod((shared / "nemro_ea_launcher").c_str(), 0755);
    setLauncherProgram(shared / "nemro_ea_launcher");

    // Describes an active local session of uid 65534 on seat0; the user name and DISPLAY expected
    // below match its fields.
    logind.activeSession("7", 65534, "UID=65534\nUSER=nobody\nSEAT=seat0\nSTATE=active\nREMOTE=0\nDISPLAY=:7\n");
    logind.write("users/65534", "RUNTIME=/run/user/65534\n");
    // Stands for a variable of the calling service. It has to be set during the run, and the last
    // loop checks that it did not reach the user's process.
    setenv("NSH_TEST_CALLER_ONLY", "service", 1);
    EXPECT_EQ(consoleSessionUserName(), "nobody");
    Lines lines = run({"Identity"});
    unsetenv("NSH_TEST_CALLER_ONLY");

    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // The ids and groups show that nothing of root's identity is left, supplementary groups
    // included. Descriptors 0 and 2 lead to /dev/null and 1 carries the answer; "fds=0,1,2" means
    // that no other open file of the caller was inherited.
    for (const char* line : {"uid=65534", "euid=65534", "gid=65534", "groups=65534", "fd0=/dev/null",
                             "fd2=/dev/null", "fds=0,1,2", "env:HOME=/nonexistent", "env:USER=nobody",
                             "env:LOGNAME=nobody", "env:DISPLAY=:7", "env:XDG_RUNTIME_DIR=/run/user/65534"})
        EXPECT_TRUE(has(line)) << line << "\n" << joined(lines);
    // NSH_ROOT does get through, unlike the service's own variable, so the environment is neither
    // copied whole nor built from the session alone.
    EXPECT_TRUE(has("env:NSH_ROOT=" + root.path().string()));
    for (const auto& line : lines)
        EXPECT_EQ(line.find("NSH_TEST_CALLER_ONLY"), std::string::npos);
}

} // namespace
