// The main program as a process under Xvfb, against the scripted service in this test process,
// which also stands in for the status program's window: a second instance ends and leaves the first
// alone; "Exit" of the status program ends the main program, which then ends the status program
// too, deregisters from the service and exits cleanly under AddressSanitizer.
#include "app/support/ScriptedService.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NotificationWindow.h"
#include "common/bus/MessageVocabulary.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

using namespace nsh::test;
namespace v = vocabulary;
namespace w = nsh::window;

namespace {

std::filesystem::path program()
{
    return binaryFolder().parent_path() / "bin" / "NemroStorageHub";
}

struct ProgramRun {
    pid_t pid = -1;
    std::filesystem::path errors;
};

ProgramRun start(const std::filesystem::path& errors, std::vector<std::string> words = {})
{
    ProgramRun run;
    run.errors = errors;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = program().string();
    std::vector<char*> argv{path.data()};
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&run.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct AppProcessTest : ::testing::Test {
    TempRoot tempRoot;
    ScriptedService service;
    std::vector<uint64_t> statusCommands;
    std::unique_ptr<w::NotificationWindow> statusWindow;
    std::vector<pid_t> children;

    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(program()));
        service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
        service.addDrive(standardDrive(v::kTypeZephyrMeld, "Z1"), false);
        service.start();
        int error = 0;
        statusWindow = w::NotificationWindow::create(
            "NMNotificationWindowClass", "Nemro Storage Hub Status Item",
            [this](const w::WindowMessage& m) -> int64_t {
                if (m.message == w::kWmCommand)
                    statusCommands.push_back(m.wParam);
                return 0;
            },
            error);
        ASSERT_NE(statusWindow, nullptr) << error;
    }
    void TearDown() override
    {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool pump(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        // The child's end wakes no loop: look again every few milliseconds.
        return nsh::test::waitFor([&] { return w::EventLoop::current()->runUntil(done, std::chrono::milliseconds(5)); }, limit);
    }
    // Waits for the child's end while this thread keeps serving the service and the window.
    std::optional<int> waitForExit(pid_t pid)
    {
        int status = 0;
        bool ended = pump([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended)
            return std::nullopt;
        children.erase(std::remove(children.begin(), children.end(), pid), children.end());
        return status;
    }
    ProgramRun startMain(std::vector<std::string> words = {})
    {
        ProgramRun run = start(tempRoot.path() / ("errors-" + std::to_string(children.size()) + ".txt"), std::move(words));
        if (run.pid > 0)
            children.push_back(run.pid);
        return run;
    }
};

TEST_F(AppProcessTest, SecondInstanceEndsAndStatusExitEndsTheProgramCleanly)
{
    ProgramRun first = startMain();
    ASSERT_GT(first.pid, 0);
    // The program is up once it asked both drives for their sizes and made its command window.
    ASSERT_TRUE(pump([&] {
        return service.requestsNamed(v::kGetDeviceSize).size() == 2 &&
               w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub").has_value();
    }));
    EXPECT_EQ(service.registrationCount(), 1u);

    ProgramRun second = startMain();
    ASSERT_GT(second.pid, 0);
    auto secondStatus = waitForExit(second.pid);
    ASSERT_TRUE(secondStatus.has_value());
    EXPECT_TRUE(WIFEXITED(*secondStatus));
    EXPECT_EQ(kill(first.pid, 0), 0);
    EXPECT_EQ(service.registrationCount(), 1u);
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), 1u);
    EXPECT_TRUE(w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub").has_value());

    // The status program's "Exit": its window goes and it posts WM_DESTROY to the main program.
    auto mainWindow = w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub");
    ASSERT_TRUE(mainWindow.has_value());
    statusWindow.reset();
    ASSERT_TRUE(w::postDestroy(*mainWindow));
    auto status = waitForExit(first.pid);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << contents(first.errors);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << contents(first.errors);
    std::string errors = contents(first.errors);
    EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("LeakSanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    // It left the service: no target remains for its root.
    ASSERT_TRUE(pump([&] { return service.registrationCount() == 0; }, std::chrono::seconds(10)));
}

// The command line is read before the toolkit's start: a request whose identifier is not UTF-8
// text is refused on standard error and the program comes up; the toolkit puts up no modal box
// over the word, which would hold the start until someone pressed OK.
TEST_F(AppProcessTest, ARequestWhoseIdentifierIsNotUtf8IsRefusedOnStandardErrorAndTheProgramStarts)
{
    ProgramRun run = startMain({"--request", "107", "\xff\xfe\x80"});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(pump([&] { return w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub").has_value(); }));
    EXPECT_NE(contents(run.errors).find("--request: the device identifier is not UTF-8 text; the request is not taken"),
              std::string::npos)
        << contents(run.errors);
}

// Codes 101 and 102 are the main program's own messages between its windows: a request that starts
// the program with one is refused on standard error, and the program comes up without it.
struct AppStartCodeTest : AppProcessTest, ::testing::WithParamInterface<const char*> {};

TEST_P(AppStartCodeTest, ARequestWithOneOfTheProgramsOwnCodesIsRefusedAtItsStart)
{
    const std::string code = GetParam();
    ProgramRun run = startMain({"--request", code, "U1"});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(pump([&] { return w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub").has_value(); }));
    EXPECT_NE(contents(run.errors).find("--request: code " + code + " is not taken by this program; the request is not taken"),
              std::string::npos)
        << contents(run.errors);
}

INSTANTIATE_TEST_SUITE_P(OwnCodes, AppStartCodeTest, ::testing::Values("101", "102"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string("Code") + info.param; });

TEST_F(AppProcessTest, ClosingTheMainProgramEndsTheStatusProgram)
{
    ProgramRun run = startMain();
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(pump([&] { return w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub").has_value(); }));
    auto mainWindow = w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub");
    ASSERT_TRUE(w::postDestroy(*mainWindow));
    auto status = waitForExit(run.pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << contents(run.errors);
    // Without the start-at-login value the status program is told to end (WM_COMMAND 4).
    ASSERT_TRUE(pump([&] { return !statusCommands.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(statusCommands, std::vector<uint64_t>{4});
}

} // namespace
