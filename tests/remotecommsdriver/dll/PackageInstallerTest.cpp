// The package installer as its own process: it loads the co-installer library from its folder,
// calls the exports by name, and every setup call crosses the machine's socket to the device
// installer (here the in-memory one behind a served machine).
#include "platform/paths/RuntimePaths.h"
#include "platform/service/ServiceManager.h"
#include "platform/setup/FakeDeviceInstaller.h"
#include "simulator/Machine.h"
#include "simulator/SimulatorServer.h"
#include "simulator/setup/SetupRequestHandler.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace nsh::setup;
using nsh::registry::Value;

namespace {

// Each test runs the real installer program as a child process and lets its setup calls come back
// over the socket to a fake device installer held by the test. The fixture must have its server
// listening before the child starts, because the child's calls are answered by a handler in this
// process. Once the child has exited, the test compares its exit status and printed steps, then
// reads the fake to see which filters, names and INF paths were left there.
constexpr uint32_t kSDV = 0x00564453;

// A status of -1 means that no exit code was obtained: the pipe could not be made or the child did
// not exit normally.
struct InstallerRun {
    int status = -1;
    std::string output;
};

InstallerRun runInstaller(const std::vector<std::string>& arguments)
{
    const std::string program = (std::filesystem::path(NSH_BIN_FOLDER) / "telmu_package_installer").string();
    int out[2];
    // Close-on-exec drops both original pipe ends in the child when the program starts. The copy
    // that dup2 puts on descriptor 1 does not inherit the flag, so standard output stays open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's own write end has to be closed by now, or the read below would never see end of
    // file.
    InstallerRun run;
    char buffer[4096];
    ssize_t n;
    // The output is drained before waitpid: a child that filled the pipe would block and never
    // exit.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status carries only the low 8 bits, so the codes compared here must be below 256.
    // 127 means the program could not be executed.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PackageInstallerTest : public ::testing::Test {
protected:
    PackageInstallerTest()
    {
        // The description is empty, so the disks in these tests are the ones added to the fake
        // installer.
        machine = std::make_unique<nsh::simulator::Machine>(nsh::simulator::MachineDescription{},
                                                            nsh::paths::machineDirectory());
        std::string error;
        if (!machine->start(error))
            throw std::runtime_error(error);
        server = std::make_unique<nsh::simulator::SimulatorServer>(*machine);
        server->setSetupHandler([this](const nlohmann::json& request, const nsh::simulator::Caller& caller) {
            // Setup requests take turns on the fake. The tests read it without the lock, but only
            // after the child has exited.
            std::lock_guard lock(mutex);
            return nsh::simulator::setup::handleSetupRequest(installer, request,
                                                             nsh::simulator::Machine::isAdministrator(caller));
        });
        if (!server->start(nsh::paths::simulatorSocket(), error))
            throw std::runtime_error(error);
        nsh::service::ServiceConfig config;
        config.serviceType = 1;
        config.startType = 3;
        config.binaryPath = L"System32/Drivers/TELMUDRV_x64.sys";
        nsh::service::ServiceManager::create(L"TELMUDRV_x64", config);
    }
    // The handler captures this fixture, so the server stops before the members it uses are
    // destroyed.
    ~PackageInstallerTest() override { server->stop(); }

    // Declared first, so it is built before the constructor body asks for any path and is
    // destroyed last.
    nsh::test::TempRoot root;
    std::mutex mutex;
    nsh::test::FakeDeviceInstaller installer;
    std::unique_ptr<nsh::simulator::Machine> machine;
    // Holds a reference to the machine, so it is declared after it and goes first.
    std::unique_ptr<nsh::simulator::SimulatorServer> server;
};

TEST_F(PackageInstallerTest, InstallRunsTheInfBesideTheLibraryAndGrabsTheEsataDisks)
{
    nsh::test::FakeDisk bridge;
    bridge.workingMethods = {kSDV};
    bridge.model = "k7 Enterprise";
    DEVINST disk = installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", L"eSATA-2 k7 SCSI Disk Device",
                                     L"msahci", L"hdc", bridge);
    DEVINST usb = installer.addDisk(L"USBSTOR\\DISK&VEN_OTHER\\1", L"Other USB Device", L"usbhub", L"USB",
                                    nsh::test::FakeDisk{});

    InstallerRun run = runInstaller({"install"});
    EXPECT_EQ(run.status, 0) << run.output;
    // "install" expands to three steps, each printed with its result.
    EXPECT_EQ(run.output, "TELMU_DriverInstall 0\nTELMU_DeviceGrab 0\nTELMU_PromptRebootIfW2k 0\n");
    ASSERT_EQ(installer.installedInfs.size(), 1u);
    EXPECT_EQ(installer.installedInfs[0], (std::filesystem::path(NSH_BIN_FOLDER) / "TELMUDRV.inf").wstring());
    EXPECT_EQ(installer.deviceKeyValue(disk, L"", L"TELMU_METHOD"), Value::dword(kSDV));
    EXPECT_EQ(installer.upperFilters(disk), std::vector<std::wstring>{L"TELMUDRV_x64"});
    // The model comes from the fake disk and the tag from the method that worked, not from the old
    // friendly name.
    EXPECT_EQ(installer.friendlyName(disk), L"tmSATA k7 Enterprise (K7E0000001) [SDV]");
    EXPECT_TRUE(installer.upperFilters(usb).empty());
    EXPECT_EQ(installer.friendlyName(usb), L"Other USB Device");

    // Step names are accepted with or without the TELMU_ prefix.
    run = runInstaller({"DeviceFree", "TELMU_PromptReboot"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(installer.upperFilters(disk).empty());
    EXPECT_EQ(installer.friendlyName(disk), L"eSATA-2 k7 SCSI Disk Device");
    // The fake counts over both runs, so the two reboot steps together prompted once.
    EXPECT_EQ(installer.rebootPrompts, 1);
}

// A grab that could take over none of the marked disks (their takeover lock cannot be made) says
// so by its status, not by a success.
TEST_F(PackageInstallerTest, AnInstallThatTookOverNoDiskFails)
{
    nsh::test::FakeDisk bridge;
    bridge.workingMethods = {kSDV};
    DEVINST disk = installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", L"eSATA-2 k7 SCSI Disk Device",
                                     L"msahci", L"hdc", bridge);
    // The machine-wide objects' folder is a file: no takeover lock can be made.
    std::filesystem::create_directories(nsh::paths::globalObjectDirectory().parent_path());
    // A stream does not create missing folders, hence the parent is made first.
    std::ofstream(nsh::paths::globalObjectDirectory()) << "not a folder";
    InstallerRun run = runInstaller({"install"});
    EXPECT_EQ(run.status, static_cast<int>(ERROR_GEN_FAILURE)) << run.output;
    EXPECT_TRUE(installer.upperFilters(disk).empty());
    // A marked disk that was taken over makes the install a success, whatever else it met.
    std::filesystem::remove(nsh::paths::globalObjectDirectory());
    run = runInstaller({"install"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(installer.upperFilters(disk), std::vector<std::wstring>{L"TELMUDRV_x64"});
}

TEST_F(PackageInstallerTest, AFailedInstallGrabsNothingAndExitsWithTheError)
{
    // ERROR_FILE_NOT_FOUND is 2, which comes back both as the printed result and as the exit
    // status. The single output line shows that the later steps were not run.
    installer.installError = ERROR_FILE_NOT_FOUND;
    DEVINST disk = installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", L"eSATA-2 k7", L"msahci", L"hdc",
                                     nsh::test::FakeDisk{});
    InstallerRun run = runInstaller({"install"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "TELMU_DriverInstall 2\n");
    EXPECT_TRUE(installer.upperFilters(disk).empty());
}

TEST_F(PackageInstallerTest, UnknownStepsAreRefused)
{
    // An unknown name ends with 87 (ERROR_INVALID_PARAMETER) and prints no step line.
    InstallerRun run = runInstaller({"DllMain"});
    EXPECT_EQ(run.status, 87);
    EXPECT_TRUE(run.output.empty());
    EXPECT_TRUE(installer.installedInfs.empty());
}

} // namespace
