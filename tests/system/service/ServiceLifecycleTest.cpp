// The service across processes: install, start, pause, continue, stop and uninstall with the exit
// codes of each; a program's root talking to it over the bus (present drives, appear and disappear
// notifications, both error answers, lock-all on session changes); the button-off list across a
// restart.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/service/DeviceBroadcast.h"
#include "platform/service/ServiceDispatcher.h"
#include "platform/service/ServiceManager.h"
#include "platform/window/EventLoop.h"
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

// A windowed program's side: its root, its notification object registered with the service, and
// the object that requests name as their reply-to. Every message either receives is kept as
// "COMMAND ARG ...".
class Program {
public:
    class Recorder : public DispatcherObject {
    public:
        Recorder(DispatcherRoot& root, const std::string& name, std::vector<std::string>& lines)
            : DispatcherObject(root, name), m_lines(lines)
        {
        }
        void performMessage(const DispatcherMessage& message) override
        {
            std::string line = name() + ": " + message.command();
            for (const std::string& a : message.arguments())
                line += " " + a;
            m_lines.push_back(line);
        }

    private:
        std::vector<std::string>& m_lines;
    };

    Program() { m_root.setNotificationObject(&m_notified); }

    void request(const std::string& object, const std::string& command, const std::vector<std::string>& arguments)
    {
        m_root.sendToService(object, "tester", command, arguments);
    }
    // Runs the loop until LINE has arrived COUNT times in all.
    bool waitFor(const std::string& line, size_t count = 1)
    {
        return nsh::window::EventLoop::current()->runUntil([&] { return countOf(line) >= count; },
                                                           std::chrono::seconds(30));
    }
    size_t countOf(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    // A round trip to the controller: whatever the service sent before its answer has arrived.
    bool barrier()
    {
        request("Object_DeviceController", "Command_SendMePresentDevices", {"barrier"});
        return waitFor("tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices", ++m_barriers);
    }

    std::vector<std::string> lines;

private:
    DispatcherRoot m_root{makeProcessRootName()};
    Recorder m_array{m_root, kDeviceArrayObjectName, lines};
    Recorder m_tester{m_root, "tester", lines};
    Recorder m_notified{m_root, "notified", lines};
    size_t m_barriers = 0;
};

const std::string kStartUpDisk = "\\\\?\\usbstor#disk&prod_a#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::vector<uint8_t> diskRecord(const std::wstring& path)
{
    return encodeDeviceInterfaceRecord({kDiskInterfaceGuid, path});
}

void installAndStart(const std::string& service)
{
    ASSERT_EQ(run(service, "install").exitCode, 0);
    ASSERT_EQ(run(service, "start").exitCode, 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
}

void stopAndUninstall(const std::string& service)
{
    EXPECT_EQ(run(service, "stop").exitCode, 0);
    EXPECT_TRUE(waitForState(kServiceStopped));
    EXPECT_EQ(run(service, "uninstall").exitCode, 0);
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

TEST(ServiceLifecycleTest, AProgramSeesDrivesNotificationsErrorsAndLockAll)
{
    nsh::test::TempRoot root;
    installAndStart("nsh_test_service");
    Program program;
    ASSERT_TRUE(program.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));

    // The drive present at start-up was built once and is answered to the requester alone.
    program.request("Object_DeviceController", "Command_SendMePresentDevices", {});
    ASSERT_TRUE(program.waitFor("tester: Notification_DeviceAppeared A Usb3Device 4137"));

    // Arrival and removal controls reach the program as notifications; a second arrival of a
    // present drive builds nothing.
    ServiceStatus status;
    const std::wstring second = L"\\\\?\\usbstor#disk&prod_a#2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::wstring first(kStartUpDisk.begin(), kStartUpDisk.end());
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlDeviceEvent, kDeviceArrival, diskRecord(first), status), 0u);
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlDeviceEvent, kDeviceArrival, diskRecord(second), status), 0u);
    ASSERT_TRUE(program.waitFor("notified: Notification_DeviceAppeared A_2 Usb3Device 4137"));
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlDeviceEvent, kDeviceRemoveComplete, diskRecord(second), status), 0u);
    ASSERT_TRUE(program.waitFor("notified: Notification_DeviceDisappeared A_2"));
    ASSERT_TRUE(program.barrier());
    EXPECT_EQ(program.countOf("notified: Notification_DeviceAppeared A Usb3Device 4137"), 0u);

    // Both error answers, over the bus.
    program.request("Nobody", "Command_GetDeviceName", {});
    EXPECT_TRUE(program.waitFor("tester: Error_NoSuchObject Command_GetDeviceName Nobody"));
    program.request("A_2", "Command_GetDeviceFeatures", {});
    EXPECT_TRUE(program.waitFor("tester: Error_NoSuchObject Command_GetDeviceFeatures A_2"));
    program.request("A", "Command_Lock", {"extra"});
    EXPECT_TRUE(program.waitFor("tester: Error_WrongParams A Command_Lock"));
    program.request("A", "Command_GetDeviceFeatures", {});
    EXPECT_TRUE(program.waitFor("tester: Command_GetDeviceFeatures_Result Usb3Device LockFeatures"));

    // Lock-all: an unlock and a logon lock nothing, a lock and a logoff lock the lockable drive
    // (each lock is announced twice: by the test drive's lock feature and by the controller).
    std::vector<uint8_t> session(kSessionNotificationSize, 0);
    session[0] = kSessionNotificationSize;
    for (uint32_t event : {kSessionUnlock, kSessionLogon, kSessionLock, kSessionLogoff})
        EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlSessionChange, event, session, status), 0u);
    ASSERT_TRUE(program.waitFor("notified: Notification_LockStatusChanged A", 4));
    ASSERT_TRUE(program.barrier());
    EXPECT_EQ(program.countOf("notified: Notification_LockStatusChanged A"), 4u);

    stopAndUninstall("nsh_test_service");
}

TEST(ServiceLifecycleTest, TheButtonOffListSurvivesARestart)
{
    nsh::test::TempRoot root;
    installAndStart("nsh_test_service");
    {
        Program program;
        program.request("A", "Command_SetDeviceButtonState", {"no"});
        ASSERT_TRUE(program.waitFor("tester: Command_SetDeviceButtonState_Result no"));
    }
    ASSERT_EQ(run("nsh_test_service", "stop").exitCode, 0);
    ASSERT_TRUE(waitForState(kServiceStopped));
    ASSERT_EQ(run("nsh_test_service", "start").exitCode, 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    Program program;
    program.request("A", "Command_GetDeviceButtonState", {});
    EXPECT_TRUE(program.waitFor("tester: Command_GetDeviceButtonState_Result no"));
    program.request("A", "Command_SetDeviceButtonState", {"yes"});
    EXPECT_TRUE(program.waitFor("tester: Command_SetDeviceButtonState_Result yes"));
    stopAndUninstall("nsh_test_service");
}

} // namespace
