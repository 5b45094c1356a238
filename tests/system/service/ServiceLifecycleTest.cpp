// The service across processes with the machine running: install, start, pause, continue, stop
// and uninstall with the exit codes of each; a program's root talking to it over the bus (present
// drives, appear and disappear notifications as drives are plugged and unplugged, both error
// answers, lock-all on the machine's session changes); an arrival during start-up; the button-off
// list across a restart.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "platform/service/DeviceBroadcast.h"
#include "platform/service/ServiceDispatcher.h"
#include "platform/service/ServiceManager.h"
#include "platform/window/EventLoop.h"
#include "simulator/TestMachine.h"
#include "platform/ipc/MessagePipe.h"
#include "support/OtherUserAgent.h"
#include "support/ServiceState.h"
#include "support/SharedLocks.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <fstream>
#include <memory>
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

// A test program, or a program of the suite in bin/.
std::string programPath(const std::string& program)
{
    auto folder = nsh::test::binaryFolder();
    return (std::filesystem::exists(folder / program) ? folder / program : folder.parent_path() / "bin" / program)
        .string();
}

// Runs PROGRAM with ARGUMENTS and collects its exit code and standard error (its output is
// dropped). Everything the child
// needs is made before the fork: it only redirects and executes, as threads may be running.
ProgramRun run(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string path = programPath(program);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::string errorFile = (std::filesystem::temp_directory_path() / ("nsh-stderr-" + std::to_string(getpid()))).string();
    int errorFd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        if (errorFd >= 0)
            dup2(errorFd, 2);
        if (nullFd >= 0)
            dup2(nullFd, 1);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    if (errorFd >= 0)
        ::close(errorFd);
    if (nullFd >= 0)
        ::close(nullFd);
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(errorFile);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(errorFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

ProgramRun run(const std::string& program, const char* verb)
{
    return run(program, verb != nullptr ? std::vector<std::string>{verb} : std::vector<std::string>{});
}

int simulator(const std::vector<std::string>& arguments)
{
    return run("nsh_simulator", arguments).exitCode;
}

// nsh_simulator serving the default machine (or MACHINE_FILE) under the test's root, stopped with
// SIGTERM.
class RunningMachine {
public:
    explicit RunningMachine(const std::filesystem::path& logFolder, const std::filesystem::path& machine = {})
    {
        std::string path = programPath("nsh_simulator");
        std::string machineFile = (machine.empty() ? nsh::test::defaultMachineFile() : machine).string();
        std::string log = (logFolder / "simulator.log").string();
        int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        m_pid = fork();
        if (m_pid == 0) {
            if (logFd >= 0)
                dup2(logFd, 2);
            execl(path.c_str(), path.c_str(), "serve", machineFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (logFd >= 0)
            ::close(logFd);
        m_ready = nsh::test::waitFor([] { return simulator({"status"}) == 0; });
    }
    ~RunningMachine()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        if (!nsh::test::waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; })) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    bool isReady() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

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

// The default machine's drives as the test service's fake factories build them.
const char* const kDesk = "NM1040000001"; // usb3, the lockable one
const std::string kDeskAppeared = std::string(kDesk) + " Usb3Device 4160";
const std::vector<std::string> kDrivesAppeared = {
    "K7E0000001 k7Entreprise 0",
    "0123456789AB zephyrMeld 4137",
    "0030E0F4E0A01234 Usb3ComboDevice 0",
    "NM104C000001 Usb3ComboDeviceWithButton 4172",
    kDeskAppeared,
};

const std::string kService = "nsh_test_service";

void installAndStart(const std::string& service)
{
    ASSERT_EQ(run(service, "install").exitCode, 0);
    ASSERT_EQ(run(service, "start").exitCode, 0);
    ASSERT_TRUE(nsh::test::waitForServiceReachable(kName));
}

void stopAndUninstall(const std::string& service)
{
    EXPECT_EQ(run(service, "stop").exitCode, 0);
    EXPECT_TRUE(nsh::test::waitForServiceState(kName, kServiceStopped));
    EXPECT_EQ(run(service, "uninstall").exitCode, 0);
}

class ServiceLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.isReady()); }

    nsh::test::TempRoot root;
    RunningMachine machine{root.path()};
};

TEST_F(ServiceLifecycleTest, VerbsStatesAndExitCodes)
{
    ServiceStatus status;

    EXPECT_EQ(run(kService, "stop").exitCode, 1060 & 0xFF);
    EXPECT_EQ(run(kService, "install").exitCode, 0);
    ServiceConfig config;
    ASSERT_EQ(ServiceManager::queryConfig(kName, config), 0u);
    EXPECT_EQ(config.serviceType, kServiceWin32OwnProcess);
    EXPECT_EQ(config.startType, kServiceAutoStart);
    EXPECT_EQ(config.binaryPath.front(), L'"');
    ProgramRun again = run(kService, "install");
    EXPECT_EQ(again.exitCode, 1073 & 0xFF);
    EXPECT_NE(again.errorText.find("1073"), std::string::npos);

    ASSERT_EQ(ServiceManager::queryStatus(kName, status), 0u);
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(run(kService, "stop").exitCode, 1062 & 0xFF);

    ASSERT_EQ(run(kService, "start").exitCode, 0);
    ASSERT_TRUE(nsh::test::waitForServiceState(kName, kServiceRunning));
    EXPECT_EQ(run(kService, "start").exitCode, 1056 & 0xFF);

    EXPECT_EQ(run(kService, "pause").exitCode, 0);
    ASSERT_EQ(ServiceManager::queryStatus(kName, status), 0u);
    EXPECT_EQ(status.currentState, kServicePaused);
    EXPECT_EQ(status.controlsAccepted, 0xC7u);
    EXPECT_EQ(run(kService, "continue").exitCode, 0);
    EXPECT_TRUE(nsh::test::waitForServiceState(kName, kServiceRunning));

    // Interrogate is not implemented by the handler, yet the status is still reported.
    EXPECT_EQ(ServiceManager::control(kName, kControlInterrogate, status), 0u);
    EXPECT_EQ(status.currentState, kServiceRunning);

    // A device-event record that lies about its size is refused before the service reads it.
    std::vector<uint8_t> bad(32, 0);
    bad[0] = 0xFF;
    bad[4] = 5;
    EXPECT_EQ(ServiceManager::deliverSystemControl(kName, kControlDeviceEvent, kDeviceArrival, bad, status), 87u);

    EXPECT_EQ(run(kService, "uninstall").exitCode, 1056 & 0xFF);
    EXPECT_EQ(run(kService, "stop").exitCode, 0);
    ASSERT_TRUE(nsh::test::waitForServiceState(kName, kServiceStopped));
    EXPECT_EQ(run(kService, "stop").exitCode, 1062 & 0xFF);
    EXPECT_EQ(run(kService, "uninstall").exitCode, 0);
    EXPECT_EQ(run(kService, "uninstall").exitCode, 1060 & 0xFF);
}

TEST(ServiceCommandLineTest, UnknownVerbAndStartOutsideTheManagerFail)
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

TEST_F(ServiceLifecycleTest, AProgramSeesDrivesNotificationsErrorsAndLockAll)
{
    installAndStart(kService);
    Program program;
    ASSERT_TRUE(program.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));

    // The drives present at start-up were built once each and are answered to the requester alone.
    program.request("Object_DeviceController", "Command_SendMePresentDevices", {});
    for (const std::string& drive : kDrivesAppeared)
        ASSERT_TRUE(program.waitFor("tester: Notification_DeviceAppeared " + drive)) << drive;
    ASSERT_TRUE(program.barrier());
    for (const std::string& drive : kDrivesAppeared) {
        EXPECT_EQ(program.countOf("tester: Notification_DeviceAppeared " + drive), 1u) << drive;
        EXPECT_EQ(program.countOf("notified: Notification_DeviceAppeared " + drive), 0u) << drive;
    }
    EXPECT_EQ(program.lines.size(), kDrivesAppeared.size() + 2);

    // Unplugging and plugging a drive reach the program as notifications; a drive no factory
    // claims comes and goes unannounced. The machine's events reach the service in order.
    ASSERT_EQ(simulator({"unplug", "foreign"}), 0);
    ASSERT_EQ(simulator({"plug", "foreign"}), 0);
    ASSERT_EQ(simulator({"unplug", "usb3"}), 0);
    ASSERT_TRUE(program.waitFor(std::string("notified: Notification_DeviceDisappeared ") + kDesk));
    ASSERT_EQ(simulator({"plug", "usb3"}), 0);
    ASSERT_TRUE(program.waitFor("notified: Notification_DeviceAppeared " + kDeskAppeared));
    ASSERT_TRUE(program.barrier());
    auto notifications = [&] {
        return std::count_if(program.lines.begin(), program.lines.end(),
                             [](const std::string& line) { return line.rfind("notified: Notification_Device", 0) == 0; });
    };
    EXPECT_EQ(notifications(), 2);

    // Both error answers, over the bus.
    program.request("Nobody", "Command_GetDeviceName", {});
    EXPECT_TRUE(program.waitFor("tester: Error_NoSuchObject Command_GetDeviceName Nobody"));
    program.request(std::string(kDesk) + "_2", "Command_GetDeviceFeatures", {});
    EXPECT_TRUE(program.waitFor(std::string("tester: Error_NoSuchObject Command_GetDeviceFeatures ") + kDesk + "_2"));
    program.request(kDesk, "Command_Lock", {"extra"});
    EXPECT_TRUE(program.waitFor(std::string("tester: Error_WrongParams ") + kDesk + " Command_Lock"));
    program.request(kDesk, "Command_GetDeviceFeatures", {});
    EXPECT_TRUE(program.waitFor("tester: Command_GetDeviceFeatures_Result Usb3Device LockFeatures"));

    // Lock-all on the machine's session changes: an unlock and a logon lock nothing, a lock and a
    // logoff lock the lockable drive (each lock is announced twice: by the test drive's lock
    // feature and by the controller). A drive unplugged or plugged after the changes marks that
    // the service has handled them.
    const std::string locked = std::string("notified: Notification_LockStatusChanged ") + kDesk;
    ASSERT_EQ(simulator({"session", "unlock"}), 0);
    ASSERT_EQ(simulator({"session", "logon"}), 0);
    ASSERT_EQ(simulator({"unplug", "combo"}), 0);
    ASSERT_TRUE(program.waitFor("notified: Notification_DeviceDisappeared 0030E0F4E0A01234"));
    ASSERT_TRUE(program.barrier());
    EXPECT_EQ(program.countOf(locked), 0u);
    ASSERT_EQ(simulator({"session", "lock"}), 0);
    ASSERT_EQ(simulator({"session", "logoff"}), 0);
    ASSERT_EQ(simulator({"plug", "combo"}), 0);
    ASSERT_TRUE(program.waitFor("notified: Notification_DeviceAppeared 0030E0F4E0A01234 Usb3ComboDevice 0"));
    ASSERT_TRUE(program.barrier());
    EXPECT_EQ(program.countOf(locked), 4u);

    stopAndUninstall(kService);
}

TEST_F(ServiceLifecycleTest, AnArrivalDuringStartUpBuildsTheDriveOnce)
{
    ASSERT_EQ(simulator({"unplug", "usb3"}), 0);
    // The service's start-up enumeration plugs the drive before it reads the present disks: the
    // enumeration builds it, and its arrival event reaches the main loop afterwards.
    ::setenv("NSH_TEST_PLUG_DURING_STARTUP", "usb3", 1);
    installAndStart(kService);
    ::unsetenv("NSH_TEST_PLUG_DURING_STARTUP");

    std::filesystem::path trace = nsh::paths::serviceDataDirectory() / "deviceAppeared.txt";
    auto traceText = [&] {
        std::ifstream in(trace);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    ASSERT_TRUE(nsh::test::waitFor([&] {
        return traceText().find("a Device already exists with this device path : "
                                "\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_DESK_USB3&")
            != std::string::npos;
    })) << traceText();

    Program program;
    program.request("Object_DeviceController", "Command_SendMePresentDevices", {});
    ASSERT_TRUE(program.waitFor("tester: Notification_DeviceAppeared " + kDeskAppeared));
    ASSERT_TRUE(program.barrier());
    EXPECT_EQ(program.countOf("tester: Notification_DeviceAppeared " + kDeskAppeared), 1u);
    for (const std::string& line : program.lines)
        EXPECT_EQ(line.find("_2 "), std::string::npos) << line;
    stopAndUninstall(kService);
}

TEST_F(ServiceLifecycleTest, TheButtonOffListSurvivesARestart)
{
    installAndStart(kService);
    {
        Program program;
        program.request(kDesk, "Command_SetDeviceButtonState", {"no"});
        ASSERT_TRUE(program.waitFor("tester: Command_SetDeviceButtonState_Result no"));
    }
    ASSERT_EQ(run(kService, "stop").exitCode, 0);
    ASSERT_TRUE(nsh::test::waitForServiceState(kName, kServiceStopped));
    ASSERT_EQ(run(kService, "start").exitCode, 0);
    ASSERT_TRUE(nsh::test::waitForServiceReachable(kName));
    Program program;
    program.request(kDesk, "Command_GetDeviceButtonState", {});
    EXPECT_TRUE(program.waitFor("tester: Command_GetDeviceButtonState_Result no"));
    program.request(kDesk, "Command_SetDeviceButtonState", {"yes"});
    EXPECT_TRUE(program.waitFor("tester: Command_SetDeviceButtonState_Result yes"));
    stopAndUninstall(kService);
}

} // namespace

namespace {

// A uid without a session on the machine (nobody) is not let onto the service's pipe: a request
// of it is never answered, while the console's programs are.
TEST_F(ServiceLifecycleTest, AUserWithoutASessionIsRefusedAtThePipe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    static nsh::ipc::FileDescriptor listener;
    nsh::test::OtherUserAgent nobody(65534, {
        // 0: listens at the pipe "Nobody:1" (a bare socket, never accepted from).
        [](const std::string&) {
            dev_t device;
            ino_t inode;
            return nsh::ipc::listenAt(*nsh::paths::pipePath("Nobody:1"), 0600, 16, nsh::ipc::ForeignOwner::Refuse,
                                      listener, device, inode);
        },
        // 1: sends the text to the service; 0 when it was written.
        [](const std::string& text) {
            return nsh::ipc::writeToPipe(kServiceRootName, text, nsh::ipc::ListenerCheck::SystemAccount).written ? 0
                                                                                                                  : 1;
        },
        // 2: whether anyone connected to "Nobody:1" (1) or not (0).
        [](const std::string&) {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return 0;
            ::close(fd);
            return 1;
        },
    });
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    installAndStart(kService);
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    Program program;
    ASSERT_TRUE(program.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    ASSERT_EQ(nobody.run(0), 0);
    // The service may close nobody's connection before the text is written, or read and drop it:
    // either way it is refused, and what counts is that no answer comes.
    const int written = nobody.run(1, DispatcherMessage("Command_SendMePresentDevices", {}, "Object_DeviceController",
                                                        kServiceRootName, "x", "Nobody:1")
                                          .toText());
    ASSERT_TRUE(written == 0 || written == 1);
    // The service handles one pipe's messages in arrival order: once the program's barrier is
    // answered, an answer to nobody would have been sent.
    ASSERT_TRUE(program.barrier());
    EXPECT_EQ(nobody.run(2), 0);
    stopAndUninstall(kService);
}

// Another account holds shared locks on every file of the machine hive that it can open, on the
// log index's write slot alone or on every range SQLite locks and the whole file: the service
// manager's verbs, which read and write the service database in that hive, go on as before, and
// the account still reads the database.
TEST_F(ServiceLifecycleTest, AnotherAccountsLocksOnTheMachineHiveHoldNoVerbBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    using nsh::test::LockReach;
    const std::pair<const char*, LockReach> lockers[] = {{"write slot", LockReach::WriteSlot},
                                                          {"every range", LockReach::Everything}};
    const std::vector<nsh::test::OtherUserAgent::Body> bodies = {
        // 0 and 1: lock every file of the folder named.
        [](const std::string& folder) { return nsh::test::holdSharedLocksOnEveryFile(folder, LockReach::WriteSlot); },
        [](const std::string& folder) { return nsh::test::holdSharedLocksOnEveryFile(folder, LockReach::Everything); },
        // 2: reads the service's entry: 0 when its image path is there.
        [](const std::string&) {
            ServiceConfig config;
            return ServiceManager::queryConfig(kName, config) == 0 && !config.binaryPath.empty() ? 0 : 1;
        },
    };
    std::vector<std::unique_ptr<nsh::test::OtherUserAgent>> agents;
    for (size_t i = 0; i < std::size(lockers); ++i)
        agents.push_back(std::make_unique<nsh::test::OtherUserAgent>(65534, bodies));
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    installAndStart(kService);
    for (size_t i = 0; i < std::size(lockers); ++i) {
        SCOPED_TRACE(lockers[i].first);
        ASSERT_GE(agents[i]->run(i, nsh::paths::machineHive().parent_path().string()), 1);
        for (const char* verb : {"stop", "uninstall", "install", "start"}) {
            ProgramRun r = run(kService, verb);
            EXPECT_EQ(r.exitCode, 0) << verb << ": " << r.errorText;
            if (std::string(verb) == "stop") {
                EXPECT_TRUE(nsh::test::waitForServiceState(kName, kServiceStopped));
            }
        }
        EXPECT_TRUE(nsh::test::waitForServiceState(kName, kServiceRunning));
        EXPECT_EQ(agents[i]->run(2), 0);
        agents[i].reset();
    }
    stopAndUninstall(kService);
}

// The machine hive as an older layout left it: its live files open to all, no readers' copy, a
// value still only in the log of an owner that ended without closing it, and a process of another
// account that opened the files then and holds a shared lock on the log index's write slot. The
// service starts at once, the value is kept, and the account reads the service's entry.
TEST_F(ServiceLifecycleTest, AnOlderLayoutsMachineHiveHeldByAnotherAccountHoldsNoStartBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const std::vector<nsh::test::OtherUserAgent::Body> bodies = {
        // 0: as the hive's owner, writes a value and ends without closing the hive.
        [](const std::string&) -> int {
            auto* key = new nsh::registry::RegistryKey;
            if (nsh::registry::RegistryKey::create(nsh::registry::Hive::LocalMachine, L"SOFTWARE\\Nemro", *key)
                    == nsh::registry::Result::Success
                && key->setString(L"Kept", L"from the log") == nsh::registry::Result::Success)
                ::_exit(0);
            return 1;
        },
        // 1: locks the write slot of every file of the folder named.
        [](const std::string& folder) {
            return nsh::test::holdSharedLocksOnEveryFile(folder, nsh::test::LockReach::WriteSlot);
        },
        // 2: reads the service's entry: 0 when its image path is there.
        [](const std::string&) {
            ServiceConfig config;
            return ServiceManager::queryConfig(kName, config) == 0 && !config.binaryPath.empty() ? 0 : 1;
        },
    };
    nsh::test::OtherUserAgent owner(0, bodies);
    nsh::test::OtherUserAgent holder(65534, bodies);
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_EQ(run(kService, "install").exitCode, 0);
    EXPECT_EQ(owner.run(0), -1); // ended
    const std::filesystem::path hive = nsh::paths::machineHive();
    std::filesystem::remove(hive.native() + "-readers");
    std::filesystem::remove(hive.native() + "-readers.lock");
    for (const char* suffix : {"", "-wal", "-shm"})
        ASSERT_EQ(::chmod((hive.native() + suffix).c_str(), 0644), 0) << suffix;
    ASSERT_GE(holder.run(1, hive.parent_path().string()), 3);

    ProgramRun started = run(kService, "start");
    EXPECT_EQ(started.exitCode, 0) << started.errorText;
    EXPECT_TRUE(nsh::test::waitForServiceState(kName, kServiceRunning));
    nsh::registry::RegistryKey key;
    std::wstring kept;
    EXPECT_EQ(nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, L"SOFTWARE\\Nemro",
                                               nsh::registry::Access::Read, key),
              nsh::registry::Result::Success);
    EXPECT_EQ(key.queryString(L"Kept", kept), nsh::registry::Result::Success);
    EXPECT_EQ(kept, L"from the log");
    EXPECT_EQ(holder.run(2), 0);
    stopAndUninstall(kService);
}

} // namespace

namespace {

size_t waitLinesLogged()
{
    std::ifstream in(nsh::paths::desktopDirectory(0) / "Nemro Storage Hub.log");
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find("waiting for msg/evt in main loop...") != std::string::npos ? 1 : 0;
    return count;
}

// With logging on, the main loop's wait is logged again after every batch of bus messages.
TEST_F(ServiceLifecycleTest, TheMainLoopLogsItsWaitAfterEveryBatchOfMessages)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service's log is the system account's";
    {
        nsh::registry::RegistryKey key;
        ASSERT_EQ(nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, L"Software\\Nemro\\Storage Hub", key),
                  nsh::registry::Result::Success);
        ASSERT_EQ(key.setString(L"Enable Logs", L"true"), nsh::registry::Result::Success);
    }
    std::filesystem::create_directories(nsh::paths::desktopDirectory(0));
    installAndStart(kService);
    Program program;
    ASSERT_TRUE(program.barrier());
    size_t before = waitLinesLogged();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(program.barrier());
    // The line follows each delivery, written after its answer left: the last one may still be
    // on its way, every earlier one is in the log.
    EXPECT_GE(waitLinesLogged(), before + 4);
    stopAndUninstall(kService);
}

} // namespace

namespace {

using Clock = std::chrono::steady_clock;

// The default machine with uid 65534 as its console user, so that the service admits that user.
std::filesystem::path machineWithConsoleUser(const std::filesystem::path& folder)
{
    std::ifstream in(nsh::test::defaultMachineFile());
    nlohmann::json machine = nlohmann::json::parse(in);
    machine["session"] = {{"id", 1}, {"state", "active"}, {"uid", 65534}, {"userName", "nobody"}};
    std::filesystem::path file = folder / "console-nobody.json";
    std::ofstream(file) << machine.dump(2);
    return file;
}

// Listeners the other user keeps between the agent's runs.
std::vector<nsh::ipc::FileDescriptor>& keptListeners()
{
    static std::vector<nsh::ipc::FileDescriptor> kept;
    return kept;
}

// Listens at the pipe NAME as the calling user; -1 on failure.
int listenAtPipe(const std::string& name, int backlog)
{
    nsh::ipc::FileDescriptor listener;
    dev_t device;
    ino_t inode;
    if (nsh::ipc::listenAt(*nsh::paths::pipePath(name), 0600, backlog, nsh::ipc::ForeignOwner::Refuse, listener, device,
                           inode)
        != nsh::ipc::kErrorSuccess)
        return -1;
    keptListeners().push_back(std::move(listener));
    return keptListeners().back().get();
}

int sendToService(const DispatcherMessage& message)
{
    return nsh::ipc::writeToPipe(kServiceRootName, message.toText(), nsh::ipc::ListenerCheck::SystemAccount).written
               ? 0
               : 1;
}

// Sends a request whose answer comes to the pipe "Reader:65534" and waits, with a generous
// deadline, for the first answer there: the service has handled everything this user sent before.
int awaitServiceAnswer()
{
    static int reader = listenAtPipe("Reader:65534", 16);
    if (reader < 0 || sendToService(DispatcherMessage("Command_SendMePresentDevices", {}, "Object_DeviceController",
                                                      kServiceRootName, "x", "Reader:65534"))
                          != 0)
        return 1;
    pollfd ready{reader, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1)
        return 2;
    nsh::ipc::FileDescriptor connection(::accept4(reader, nullptr, nullptr, SOCK_CLOEXEC));
    pollfd message{connection.get(), POLLIN, 0};
    char byte;
    return connection.valid() && ::poll(&message, 1, 30000) == 1 && ::recv(connection.get(), &byte, 1, 0) == 1 ? 0 : 3;
}

std::vector<nsh::test::OtherUserAgent::Body> consoleUserBodies()
{
    return {
        // 0: N pipes that never read (each listener's queue already full) registered as the
        // service's notification targets; 0 once the service has handled the registrations.
        [](const std::string& count) {
            static std::vector<nsh::ipc::FileDescriptor> fillers;
            for (int i = 0; i < std::stoi(count); ++i) {
                std::string name = "Stuck:" + std::to_string(i);
                if (listenAtPipe(name, 0) < 0)
                    return 10;
                nsh::ipc::FileDescriptor filler;
                if (nsh::ipc::connectWithoutWaiting(*nsh::paths::pipePath(name), filler) != nsh::ipc::kErrorSuccess)
                    return 11;
                fillers.push_back(std::move(filler));
                if (sendToService(DispatcherMessage("Command_RegisterNotificationObject", {"stuck", name}, "",
                                                    kServiceRootName, "", ""))
                    != 0)
                    return 12;
            }
            return awaitServiceAnswer();
        },
        // 1: sends the message text to the service; 0 once the service has handled it.
        [](const std::string& text) {
            auto message = DispatcherMessage::fromText(text);
            return message && sendToService(*message) == 0 ? awaitServiceAnswer() : 1;
        },
    };
}

class ConsoleUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as another user needs root";
        ASSERT_TRUE(machine.isReady());
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        installAndStart(kService);
        std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    }
    void TearDown() override
    {
        if (geteuid() == 0)
            stopAndUninstall(kService);
    }

    nsh::test::TempRoot root;
    // Forked before the test starts any thread, under the test's root.
    nsh::test::OtherUserAgent console{65534, consoleUserBodies()};
    RunningMachine machine{root.path(), machineWithConsoleUser(root.path())};
};

// Sixteen notification targets of the console user whose pipes never read hold up neither the
// service nor the other targets: after an unplug, the system account's request is answered at
// once (it waited 5 s for every such target).
TEST_F(ConsoleUserTest, TargetsThatNeverReadDoNotHoldUpTheService)
{
    Program program;
    ASSERT_TRUE(program.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    ASSERT_EQ(console.run(0, "16"), 0);
    ASSERT_EQ(simulator({"unplug", "usb3"}), 0);
    // The program was registered first: it has its notification before the stuck targets' turn.
    ASSERT_TRUE(program.waitFor(std::string("notified: Notification_DeviceDisappeared ") + kDesk));
    auto asked = Clock::now();
    program.request("Object_DeviceController", "Command_SendMePresentDevices", {"barrier"});
    bool answered = nsh::window::EventLoop::current()->runUntil(
        [&] { return program.countOf("tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices") > 0; },
        std::chrono::seconds(10));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    std::printf("answered %.1f ms after the unplug's notification\n", ms);
    ASSERT_TRUE(answered);
    // A generous bound: a stuck target held the loop 5 s each.
    EXPECT_LT(ms, 2000.0);
    // The notifications after it still reach the program.
    ASSERT_EQ(simulator({"plug", "usb3"}), 0);
    EXPECT_TRUE(program.waitFor("notified: Notification_DeviceAppeared " + kDeskAppeared));
}

// The console user cannot have the service answer into the system account's programs: a
// request naming such a root as its reply-to is carried out and answered nowhere.
TEST_F(ConsoleUserTest, ARequestCannotNameTheSystemAccountsProgramAsItsReplyTo)
{
    Program program;
    ASSERT_TRUE(program.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    ASSERT_EQ(console.run(1, DispatcherMessage("Command_SendMePresentDevices", {}, "Object_DeviceController",
                                               kServiceRootName, "tester", makeProcessRootName())
                                 .toText()),
              0);
    ASSERT_TRUE(program.barrier());
    for (const std::string& drive : kDrivesAppeared)
        EXPECT_EQ(program.countOf("tester: Notification_DeviceAppeared " + drive), 0u) << drive;
    // The system account's own request is answered there.
    program.request("Object_DeviceController", "Command_SendMePresentDevices", {});
    EXPECT_TRUE(program.waitFor("tester: Notification_DeviceAppeared " + kDrivesAppeared[0]));
}

// A user the service refuses, connecting and closing as fast as it can, does not keep the
// system account's requests waiting.
TEST_F(ServiceLifecycleTest, ARefusedUsersConnectionFloodDoesNotStarveOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    nsh::test::OtherUserAgent flooder(65534, {
        // Four processes connect to the service's pipe and close, again and again, for the
        // given milliseconds; 0 when they got through.
        [](const std::string& milliseconds) {
            auto until = Clock::now() + std::chrono::milliseconds(std::stoi(milliseconds));
            std::vector<pid_t> children;
            for (int i = 0; i < 4; ++i) {
                pid_t child = ::fork();
                if (child == 0) {
                    int connected = 0;
                    while (Clock::now() < until) {
                        nsh::ipc::FileDescriptor fd;
                        if (nsh::ipc::connectWithoutWaiting(*nsh::paths::pipePath(kServiceRootName), fd)
                            == nsh::ipc::kErrorSuccess)
                            ++connected;
                    }
                    ::_exit(connected > 0 ? 0 : 1);
                }
                children.push_back(child);
            }
            int failed = 0;
            for (pid_t child : children) {
                int status = 0;
                ::waitpid(child, &status, 0);
                failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
            }
            return failed;
        },
    });
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    installAndStart(kService);
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    Program program;
    ASSERT_TRUE(program.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        EXPECT_EQ(flooder.run(0, "4000"), 0);
        flooding = false;
    });
    // Requests one after the other for as long as the flood lasts.
    double worst = 0;
    int asked = 0;
    while (flooding || asked < 3) {
        // A program that connects afresh for each request, as one that sends rarely does.
        nsh::ipc::closeLastingConnections();
        auto start = Clock::now();
        bool answered = program.barrier();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++asked;
        if (!answered)
            break;
    }
    flood.join();
    std::printf("worst answer during the flood: %.1f ms\n", worst);
    // A generous bound: requests waited up to 2 s here for room in the queue, and 5-6 s where the
    // flood came from more processes.
    EXPECT_LT(worst, 1000.0);
    stopAndUninstall(kService);
}

} // namespace
