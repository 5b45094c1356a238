// The service's verbs and states across processes: install, start, pause, continue, session
// changes, stop and uninstall, with the exit codes of each.
#include "platform/service/ServiceManager.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace nsh::service;

const std::wstring kName = L"NemroStorageHubService";

struct ProgramRun {
    int exitCode;
    std::string errorText;
};

// Runs PROGRAM (a test program, or a program of the suite in bin/) with one optional verb and
// collects its exit code and standard error.
ProgramRun run(const std::string& program, const char* verb)
{
    auto folder = nsh::test::binaryFolder();
    std::string path = (std::filesystem::exists(folder / program) ? folder / program
                                                                   : folder.parent_path() / "bin" / program)
                           .string();
    std::string errorFile = (std::filesystem::temp_directory_path() / ("nsh-stderr-" + std::to_string(getpid()))).string();
    pid_t child = fork();
    if (child == 0) {
        FILE* err = std::freopen(errorFile.c_str(), "w", stderr);
        (void)err;
        if (verb != nullptr)
            execl(path.c_str(), path.c_str(), verb, nullptr);
        else
            execl(path.c_str(), path.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(errorFile);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(errorFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Waits, with a generous deadline, until the service reports STATE.
bool waitForState(uint32_t state)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ServiceStatus status;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ServiceManager::queryStatus(kName, status) == 0 && status.currentState == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> notifications(const nsh::test::TempRoot& root)
{
    std::ifstream in(root.path() / "var" / "notifications.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ServiceLifecycleTest, VerbsStatesAndExitCodes)
{
    nsh::test::TempRoot root;
    const std::string service = "nsh_test_service";
    ServiceStatus status;

    EXPECT_EQ(run(service, "stop").exitCode, 1060 & 0xFF);
    EXPECT_EQ(run(service, "install").exitCode, 0);
    ServiceConfig config;
    ASSERT_EQ(ServiceManager::queryConfig(kName, config), 0u);
    EXPECT_EQ(config.serviceType, kServiceWin32OwnProcess);
    EXPECT_EQ(config.startType, kServiceAutoStart);
    EXPECT_EQ(config.binaryPath.front(), L'"');
    ProgramRun again = run(service, "install");
    EXPECT_EQ(again.exitCode, 1073 & 0xFF);
    EXPECT_NE(again.errorText.find("1073"), std::string::npos);

    ASSERT_EQ(ServiceManager::queryStatus(kName, status), 0u);
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(run(service, "stop").exitCode, 1062 & 0xFF);

    ASSERT_EQ(run(service, "start").exitCode, 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    EXPECT_EQ(run(service, "start").exitCode, 1056 & 0xFF);

    EXPECT_EQ(run(service, "pause").exitCode, 0);
    ASSERT_EQ(ServiceManager::queryStatus(kName, status), 0u);
    EXPECT_EQ(status.currentState, kServicePaused);
    EXPECT_EQ(status.controlsAccepted, 0xC7u);
    EXPECT_EQ(run(service, "continue").exitCode, 0);
    EXPECT_TRUE(waitForState(kServiceRunning));

    // Interrogate is not implemented by the handler, yet the status is still reported.
    EXPECT_EQ(ServiceManager::control(kName, kControlInterrogate, status), 0u);
    EXPECT_EQ(status.currentState, kServiceRunning);

    // The drive present at start-up was announced once; a session unlock locks nothing, a lock does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (notifications(root).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(notifications(root), std::vector<std::string>{"Notification_DeviceAppeared A Usb3Device 4137"});
    std::vector<uint8_t> session(8, 0);
    session[0] = 8;
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlSessionChange, kSessionUnlock, session, status), 0u);
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlSessionChange, kSessionLock, session, status), 0u);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (notifications(root).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto lines = notifications(root);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Notification_LockStatusChanged A");

    // A device-event record that lies about its size is refused before the service reads it.
    std::vector<uint8_t> bad(32, 0);
    bad[0] = 0xFF;
    bad[4] = 5;
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlDeviceEvent, kDeviceArrival, bad, status), 87u);

    EXPECT_EQ(run(service, "uninstall").exitCode, 1056 & 0xFF);
    EXPECT_EQ(run(service, "stop").exitCode, 0);
    ASSERT_TRUE(waitForState(kServiceStopped));
    EXPECT_EQ(run(service, "stop").exitCode, 1062 & 0xFF);
    EXPECT_EQ(run(service, "uninstall").exitCode, 0);
    EXPECT_EQ(run(service, "uninstall").exitCode, 1060 & 0xFF);
}

TEST(ServiceLifecycleTest, UnknownVerbAndStartOutsideTheManagerFail)
{
    nsh::test::TempRoot root;
    for (const char* verb : {"Install", "status", ""}) {
        ProgramRun r = run("nemro_sh_service", verb);
        EXPECT_EQ(r.exitCode, 87) << verb;
    }
    ProgramRun outside = run("nemro_sh_service", nullptr);
    EXPECT_EQ(outside.exitCode, 1063 & 0xFF);
    EXPECT_NE(outside.errorText.find("1063"), std::string::npos);
}

} // namespace
