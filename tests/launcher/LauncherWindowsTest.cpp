// The launcher's messages to the windowed programs' notification windows, across processes: a
// copy of the launcher in an install folder of its own, beside stand-ins of the main program and
// the status item that record what their windows receive.
#include "LauncherRun.h"
#include "launcher/LauncherSystem.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NotificationWindow.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace nsh::launcher::test {
namespace {

constexpr const char* kWindowClass = "NMNotificationWindowClass";
constexpr const char* kMainTitle = "Nemro Storage Hub";
constexpr const char* kStatusTitle = "Nemro Storage Hub Status Item";
constexpr const char* kStorageHubAction = "com.nemro.EventsActions.storagehub";
const std::string kDeviceWord = "NEMRO D2 0123456789 \xE9";

class LauncherWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        m_install = root.path() / "install";
        fs::create_directories(m_install);
        // Copies, not links: a program finds its siblings through its own resolved path.
        fs::copy_file(builtLauncher(), launcher());
        fs::path owner = nsh::test::binaryFolder() / "notification_window_owner";
        fs::copy_file(owner, m_install / "NemroStorageHub");
        fs::copy_file(owner, m_install / "NemroStorageHubStatusItem");
        m_record = root.path() / "record";
        // The launcher starts the programs detached: they become this process's children again,
        // so the test can see them end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        setenv("NSH_TEST_WINDOW_RECORD", m_record.c_str(), 1);
    }

    void TearDown() override
    {
        // Every stand-in ends after its first WM_COPYDATA; one still standing (started with a
        // request) is sent the test's own, then their windows must go.
        for (const char* title : {kMainTitle, kStatusTitle})
            endStandIn(title);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        unsetenv("NSH_TEST_WINDOW_RECORD");
    }

    std::filesystem::path launcher() const { return m_install / "nemro_ea_launcher"; }

    // Ends the stand-in of TITLE, if one stands, by the WM_COPYDATA it ends after, and waits until
    // its window is gone.
    void endStandIn(const char* title)
    {
        if (auto standing = window::findWindow(kWindowClass, title))
            window::sendCopyData(*standing, 0, std::string_view());
        EXPECT_TRUE(nsh::test::waitFor([&] { return !window::findWindow(kWindowClass, title); })) << title;
    }

    // Starts the stand-in of the program file and waits for its window.
    void startOwner(const std::string& file, const char* title)
    {
        std::string program = (m_install / file).string();
        char* argv[] = {program.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(nsh::test::waitFor([&] { return window::findWindow(kWindowClass, title).has_value(); }));
    }

    // The record's lines once it holds a WM_COPYDATA or a start request, the last message a
    // stand-in takes.
    std::vector<std::string> recordedLines()
    {
        std::vector<std::string> lines;
        nsh::test::waitFor([&] {
            std::ifstream in(m_record, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find(": copydata ") != std::string::npos
                   || text.str().find(": request ") != std::string::npos;
        }, std::chrono::seconds(10));
        std::ifstream in(m_record, std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    nsh::test::TempRoot root;
    std::filesystem::path m_install;
    std::filesystem::path m_record;
};

struct WindowCase {
    const char* option;
    const char* title;
    const char* programFile;
    uint32_t code;
};

constexpr WindowCase kWindowCases[] = {
    {"ShowInfo", kMainTitle, "NemroStorageHub", 104},
    {"ShowShortcuts", kMainTitle, "NemroStorageHub", 105},
    {"ShowEncryption", kMainTitle, "NemroStorageHub", 106},
    {"ShowEcoManagement", kMainTitle, "NemroStorageHub", 107},
    {"LockUnlock", kStatusTitle, "NemroStorageHubStatusItem", 1},
};

std::string copyDataLine(const WindowCase& c)
{
    return std::string(c.title) + ": copydata " + std::to_string(c.code) + " " + kDeviceWord + "\\0";
}

// A missing program is started with the request on its command line, and the program's window
// gets no message of the launcher: the request travels with the start. (A start slower than the
// launcher's one-second wait for the window is walked on the launcher's own pauses, in
// MainProgramActionTest.AProgramStartedForARequestIsHandedItWithItsStartHoweverLongItTakes.)
TEST_F(LauncherWindowsTest, AMissingProgramIsStartedWithTheRequestOnItsCommandLine)
{
    for (const WindowCase& c : kWindowCases) {
        SCOPED_TRACE(c.option);
        std::filesystem::remove(m_record);
        ASSERT_FALSE(window::findWindow(kWindowClass, c.title));
        LauncherRun run = runLauncher({"Execute", kStorageHubAction, c.option, kDeviceWord}, false, launcher());
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "");
        const std::string request = std::string(c.title) + ": request " + std::to_string(c.code) + " " + kDeviceWord;
        EXPECT_EQ(recordedLines(), std::vector<std::string>{request});
        // The stand-in's whole record once the test's own message has ended it: nothing of the
        // launcher's beside the request.
        endStandIn(c.title);
        EXPECT_EQ(recordedLines(), (std::vector<std::string>{request, std::string(c.title) + ": copydata 0 "}));
    }
}

TEST_F(LauncherWindowsTest, ARunningMainProgramIsRaisedBeforeItGetsTheCode)
{
    for (const WindowCase& c : kWindowCases) {
        std::filesystem::remove(m_record);
        startOwner(c.programFile, c.title);
        LauncherRun run = runLauncher({"Execute", kStorageHubAction, c.option, kDeviceWord}, false, launcher());
        EXPECT_EQ(run.exitCode, 0) << c.option;
        std::vector<std::string> expected;
        // Only the main program is told to show its window first; the status item has none.
        if (c.code != 1)
            expected.push_back(std::string(c.title) + ": command 103");
        expected.push_back(copyDataLine(c));
        std::vector<std::string> recorded = recordedLines();
        // The main program's request carries its making time after the identifier: digits and a NUL.
        if (c.code != 1 && recorded.size() == expected.size()) {
            std::string& line = recorded.back();
            const size_t end = line.rfind("\\0");
            const size_t digits = end != std::string::npos && end > 0 ? line.rfind("\\0", end - 1) : std::string::npos;
            ASSERT_NE(digits, std::string::npos) << line;
            const std::string made = line.substr(digits + 2, end - digits - 2);
            EXPECT_FALSE(made.empty());
            EXPECT_EQ(made.find_first_not_of("0123456789"), std::string::npos) << line;
            line.erase(digits + 2);
        }
        EXPECT_EQ(recorded, expected) << c.option;
        ASSERT_TRUE(nsh::test::waitFor([&] { return !window::findWindow(kWindowClass, c.title); })) << c.option;
    }
}

TEST_F(LauncherWindowsTest, AnEventWithoutStoredActionShowsTheShortcutsPanel)
{
    LauncherRun run = runLauncher({"ExecuteForEvent", kDeviceWord, "Event_ButtonClicked", "0"}, false, launcher());
    EXPECT_EQ(run.exitCode, 0);
    // The main program does not run: it is started with the request.
    EXPECT_EQ(recordedLines(), std::vector<std::string>{std::string(kMainTitle) + ": request 105 " + kDeviceWord});
}

// A window whose thread never runs its queue, as a hung program's would.
class HungWindow {
public:
    explicit HungWindow(const char* title)
        : m_thread([this, title] {
              int error = 0;
              auto window = window::NotificationWindow::create(
                  kWindowClass, title, [](const window::WindowMessage&) -> int64_t { return 0; }, error);
              std::unique_lock<std::mutex> lock(m_lock);
              m_made = window != nullptr;
              m_ready = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_release; });
          })
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_ready; });
    }
    ~HungWindow()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_release = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    bool made() const { return m_made; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_release = false;
    bool m_made = false;
    std::thread m_thread;
};

TEST(PlatformLauncherSystemTest, ASendToAHungWindowGivesUpAfterItsTimeOut)
{
    nsh::test::TempRoot root;
    std::unique_ptr<LauncherSystem> system = makePlatformLauncherSystem();
    EXPECT_FALSE(system->notificationWindowExists(kMainTitle));
    EXPECT_FALSE(system->sendCopyData(kMainTitle, 104, {'A', 0}, std::chrono::milliseconds(50)));
    EXPECT_FALSE(system->postCommand(kMainTitle, 103));

    HungWindow hung(kMainTitle);
    ASSERT_TRUE(hung.made());
    EXPECT_TRUE(system->notificationWindowExists(kMainTitle));
    EXPECT_TRUE(system->postCommand(kMainTitle, 103));
    EXPECT_FALSE(system->sendCopyData(kMainTitle, 104, {'A', 0}, std::chrono::milliseconds(50)));
}

} // namespace
} // namespace nsh::launcher::test
