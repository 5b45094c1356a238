// The status program as a process under Xvfb, against the scripted service in this test process:
// SIGTERM and SIGINT end it through its exit (every known drive asked to lock, the close line
// logged, a clean end under AddressSanitizer), and on a display with no tray and no watcher it runs
// on and says so once in its log.
#include "app/support/ScriptedService.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "platform/shell/ShellFolders.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NotificationWindow.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

using namespace nsh::test;
namespace v = vocabulary;
namespace w = nsh::window;

namespace {

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct StatusItemProcessTest : ::testing::Test {
    TempRoot tempRoot;
    ScriptedService service;
    pid_t child = -1;

    void SetUp() override
    {
        nsh::registry::RegistryKey key;
        ASSERT_EQ(nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, kNemroSettingsKey, key),
                  nsh::registry::Result::Success);
        ASSERT_EQ(key.setString(kEnableLogsValue, L"true"), nsh::registry::Result::Success);
        service.addDrive(standardDrive(v::kTypeK7Enterprise, "K1"), false);
        service.addDrive(standardDrive(v::kTypeZephyrMeld, "Z1"), false);
        service.start();
        // No session bus, so no watcher of the user's desktop is found.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tempRoot.path() / "no-bus").string()).c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    bool pump(const std::function<bool()>& done)
    {
        // The child's end wakes no loop: look again every few milliseconds.
        return waitFor([&] { return w::EventLoop::current()->runUntil(done, std::chrono::milliseconds(5)); },
                       std::chrono::seconds(60));
    }
    void startProgram(const std::filesystem::path& errors, std::vector<std::string> words = {})
    {
        std::string path = (binaryFolder().parent_path() / "bin" / "NemroStorageHubStatusItem").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv{path.data()};
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            child = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    std::optional<int> waitForExit()
    {
        int status = 0;
        if (!pump([&] { return waitpid(child, &status, WNOHANG) == child; }))
            return std::nullopt;
        child = -1;
        return status;
    }
    std::string logText() { return contents(nsh::shell::desktopFolder() / kLogFileName); }
};

TEST_F(StatusItemProcessTest, AnEndSignalRunsTheExitAndNoHostIsLoggedOnce)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        size_t locksBefore = service.requestsNamed(v::kLock).size();
        size_t locksAsked = service.requestsNamed(v::kGetLockStatus, "K1").size();
        size_t closesBefore = occurrences(logText(), "close Nemro Storage Hub Status Item");
        std::filesystem::path errors = tempRoot.path() / ("errors-" + std::to_string(signal) + ".txt");
        startProgram(errors);
        ASSERT_GT(child, 0);
        // Up once it asked for the k7's lock status and made its window.
        ASSERT_TRUE(pump([&] {
            return service.requestsNamed(v::kGetLockStatus, "K1").size() > locksAsked &&
                   w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub Status Item").has_value();
        }));
        EXPECT_EQ(occurrences(logText(), "has no notification area"), signal == SIGTERM ? 1u : 2u) << logText();

        ASSERT_EQ(kill(child, signal), 0);
        auto status = waitForExit();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << contents(errors);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << contents(errors);
        std::string text = contents(errors);
        EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
        // The exit asked both drives to lock, in the controller's order, and logged its close.
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kLock).size() == locksBefore + 2; }));
        auto locks = service.requestsNamed(v::kLock);
        EXPECT_EQ(locks[locksBefore].receiver, "K1");
        EXPECT_EQ(locks[locksBefore + 1].receiver, "Z1");
        EXPECT_EQ(occurrences(logText(), "close Nemro Storage Hub Status Item"), closesBefore + 1);
    }
}

// A run folder the program cannot use (others may write to it) ends the program at its start, with
// the reason on standard error and in its log and the failure's error code as its exit status.
// Read before the toolkit's start: a request whose identifier is not UTF-8 text is refused on
// standard error, with no modal box holding the start; the program comes up and asks for no drive.
TEST_F(StatusItemProcessTest, ARequestWhoseIdentifierIsNotUtf8IsRefusedOnStandardErrorAndTheProgramStarts)
{
    std::filesystem::path errors = tempRoot.path() / "errors.txt";
    startProgram(errors, {"--request", "1", "\xff\xfe\x80"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(pump([&] { return w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub Status Item").has_value(); }));
    EXPECT_NE(contents(errors).find("--request: the device identifier is not UTF-8 text; the request is not taken"),
              std::string::npos)
        << contents(errors);
}

TEST_F(StatusItemProcessTest, WithoutARunFolderOfItsOwnItSaysWhyAndEndsWithAnError)
{
    std::filesystem::path runFolder = nsh::paths::userRunDirectory(geteuid());
    std::filesystem::create_directories(runFolder);
    std::filesystem::permissions(runFolder, std::filesystem::perms(0777));
    std::filesystem::path errors = tempRoot.path() / "errors.txt";
    startProgram(errors);
    ASSERT_GT(child, 0);
    auto status = waitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 5);
    const std::string reason = runFolder.string() + ": not a folder of this user's own that only it may write to";
    EXPECT_NE(contents(errors).find("NemroStorageHubStatusItem: cannot start: " + reason + " (error 5)"), std::string::npos)
        << contents(errors);
    EXPECT_NE(logText().find("cannot start: " + reason), std::string::npos) << logText();
}

} // namespace
