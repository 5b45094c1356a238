// The debug logger: its switch, the line format, cutting long lines and whole lines from
// concurrent writers.
#include "common/system/DebugLog.h"
#include "platform/registry/RegistryKey.h"
#include "platform/shell/ShellFolders.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sends messages to the logger and judges it by the bytes that land in the log file in the desktop
// folder. The file name and the switch are set through free functions, so the fixture resets them
// before a test and switches logging off after it. A test that expects output switches it on
// first, and most tests make the desktop beforehand. An entry is one prefixed line followed by an
// empty line, and the checks on file text build on that shape. Two tests go beyond it: one drives
// the switch through the registry, the other charges lines to uids through nested scopes.
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setLogFileName(kLogFileName);
        setLogEnabled(false);
    }
    void TearDown() override { setLogEnabled(false); }

    std::filesystem::path logFile() const { return nsh::shell::desktopFolder() / kLogFileName; }
    void makeDesktop() const { std::filesystem::create_directories(nsh::shell::desktopFolder()); }
    // Opens the file anew on each call, so it shows what has been written so far. A missing file
    // gives an empty text, which is why a check that a word is absent needs another that something
    // is present.
    std::string contents() const
    {
        std::ifstream in(logFile(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    nsh::test::TempRoot root;
};

TEST_F(DebugLogTest, NothingIsWrittenWhileOff)
{
    // With the folder in place, only the switch can explain a missing file.
    makeDesktop();
    logMessage("invisible %d", 1);
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(DebugLogTest, AMissingDesktopIsMadePrivateAndTheLineWritten)
{
    setLogEnabled(true);
    logMessage("kept");
    struct stat st{};
    // lstat does not follow links, so a symbolic link at the desktop's name would not pass as the
    // folder.
    ASSERT_EQ(::lstat(nsh::shell::desktopFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 077 covers the group's and others' bits: 0700 leaves 0, while 0755 would leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_NE(contents().find("kept\n"), std::string::npos);
    // What stands at the desktop's name and is not a folder is left alone, and the line dropped.
    std::filesystem::remove_all(nsh::shell::desktopFolder());
    std::ofstream(nsh::shell::desktopFolder()) << "not a folder";
    logMessage("dropped");
    EXPECT_TRUE(std::filesystem::is_regular_file(nsh::shell::desktopFolder()));
}

TEST_F(DebugLogTest, LineFormat)
{
    makeDesktop();
    setLogEnabled(true);
    logMessage("Device %s appeared", "ABC");
    logMessage("ends in a line feed\n");
    // The prefix holds the test program's own name, so renaming the binary breaks this pattern.
    std::string expectedPrefix = "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\tcommon_system_tests\\["
        + std::to_string(getpid()) + ":\\d+\\] ";
    // The second message brings its own line feed and still gets the usual two, hence three at the
    // end.
    std::regex format(expectedPrefix + "Device ABC appeared\n\n" + expectedPrefix + "ends in a line feed\n\n\n");
    EXPECT_TRUE(std::regex_match(contents(), format)) << contents();
}

TEST_F(DebugLogTest, LongMessagesAreCutToTheLineBuffer)
{
    makeDesktop();
    setLogEnabled(true);
    logMessage("%s", std::string(5000, 'x').c_str());
    std::string text = contents();
    ASSERT_EQ(text.size(), 2048u); // a line of 2047 characters with its "\n", then the empty line
    // Of the 2048 bytes, index 2045 is the last x kept and 2046 and 2047 are the line feeds: the
    // cut spares the ending.
    EXPECT_EQ(text.substr(2045), "x\n\n");
}

TEST_F(DebugLogTest, ConcurrentThreadsWriteWholeEntries)
{
    makeDesktop();
    setLogEnabled(true);
    std::vector<std::thread> threads;
    const std::string payload(300, 'p');
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < 200; ++i)
                logMessage("T%d-%d %s", t, i, payload.c_str());
        });
    for (auto& thread : threads)
        thread.join();
    std::istringstream in(contents());
    std::string line;
    int entries = 0;
    // Entry and empty line must alternate; two mixed writes would break the pattern here or fail
    // the expression.
    bool expectEmpty = false;
    std::regex entry(".*\\] T\\d-\\d+ p{300}");
    while (std::getline(in, line)) {
        if (expectEmpty) {
            EXPECT_TRUE(line.empty());
        } else {
            EXPECT_TRUE(std::regex_match(line, entry)) << line.substr(0, 80);
            ++entries;
        }
        expectEmpty = !expectEmpty;
    }
    // 8 threads with 200 messages each; the count catches entries that were lost whole.
    EXPECT_EQ(entries, 1600);
}

TEST_F(DebugLogTest, DeleteThenLogStartsANewFile)
{
    makeDesktop();
    setLogEnabled(true);
    logMessage("old");
    deleteLogFile();
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    logMessage("new");
    EXPECT_NE(contents().find("] new\n\n"), std::string::npos);
    EXPECT_EQ(contents().find("old"), std::string::npos);
}

TEST_F(DebugLogTest, TheSwitchIsExactlyTrue)
{
    using namespace nsh::registry;
    EXPECT_FALSE(isLogEnabled()); // no key
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(Hive::CurrentUser, kNemroSettingsKey, key), Result::Success);
    EXPECT_FALSE(isLogEnabled()); // no value
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"true", true}, {L"True", false}, {L"TRUE", false}, {L"false", false}, {L"true ", false}, {L"", false},
    };
    for (const auto& [text, expected] : cases) {
        ASSERT_EQ(key.setString(kEnableLogsValue, text), Result::Success);
        EXPECT_EQ(isLogEnabled(), expected);
    }
    // The number replaces the text under the same name: a value of another type does not switch
    // logging on, even when it is 1.
    ASSERT_EQ(key.setDWord(kEnableLogsValue, 1), Result::Success);
    EXPECT_FALSE(isLogEnabled());
}

} // namespace

namespace {

// One caller's lines are bounded a minute, another caller's and the process's own are not held
// back by them, and the lines left out open a run of the caller's uid.
TEST_F(DebugLogTest, ACallersLinesAreBoundedAMinuteAndTheRestCountedInARun)
{
    makeDesktop();
    setLogEnabled(true);
    {
        // Lines logged while this object lives count against uid 4401. The inner scope charges
        // 4402 instead, and when it closes 4401 is over its bound again.
        CallerLines caller(4401);
        for (unsigned i = 0; i < CallerLines::kCallerLinesPerMinute + 30; ++i)
            logMessage("flood line %u", i);
        {
            CallerLines other(4402);
            EXPECT_TRUE(logMessage("other caller"));
        }
        EXPECT_FALSE(logMessage("flood line after"));
        EXPECT_TRUE(logRunMessage("a run's line"));
    }
    EXPECT_TRUE(logMessage("own line"));
    std::string text = contents();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // 31 lines were turned away, 30 in the loop and "flood line after", which this search would
    // also find had it been written.
    EXPECT_EQ(count("flood line"), CallerLines::kCallerLinesPerMinute);
    EXPECT_EQ(count("uid 4401 caused 120 log lines within a minute"), 1u);
    for (const char* kept : {"other caller", "a run's line", "own line"})
        EXPECT_EQ(count(kept), 1u) << kept;
}

} // namespace
