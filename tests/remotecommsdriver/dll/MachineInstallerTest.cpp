// The package installer against the machine's own device installer on the default machine: the
// INF installs the package into the machine's windows folder, a disk's filter and name are given
// back on release, and a disk that arrives is handed to the co-installer.
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Utf8.h"
#include "simulator/SimulatorServer.h"
#include "simulator/setup/MachineDevnodes.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace nsh::simulator;

namespace {

int runInstaller(const std::vector<std::string>& arguments)
{
    const std::string program = (std::filesystem::path(NSH_BIN_FOLDER) / "telmu_package_installer").string();
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MachineInstallerTest : public ::testing::Test {
protected:
    MachineInstallerTest()
    {
        machine = std::make_unique<Machine>(nsh::test::loadMachine(nsh::test::defaultMachineFile()),
                                            nsh::paths::machineDirectory());
        std::string error;
        if (!machine->start(error))
            throw std::runtime_error(error);
        setup::InstallerSettings settings;
        settings.windowsFolder = nsh::paths::machineDirectory() / "windows";
        settings.traceFile = nsh::paths::machineDirectory() / "setup-trace.log";
        installer = std::make_unique<setup::MachineDeviceInstaller>(*machine, settings);
        installer->installer().setSleeper([](uint32_t) {});
        server = std::make_unique<SimulatorServer>(*machine);
        server->setSetupHandler([this](const nlohmann::json& r, const Caller& c) { return installer->handle(r, c); });
        server->setEventObserver([this](const nlohmann::json& e) { installer->observe(e); });
        if (!server->start(nsh::paths::simulatorSocket(), error))
            throw std::runtime_error(error);
        // The driver package in a folder of its own; the driver file is a stand-in, since only the
        // kernel host would load it.
        package = root.path() / "package";
        std::filesystem::create_directories(package);
        const std::filesystem::path bin(NSH_BIN_FOLDER);
        std::filesystem::copy_file(bin / "libTELMUCIN.so", package / "libTELMUCIN.so");
        std::filesystem::copy_file(bin / "TELMUDRV.inf", package / "TELMUDRV.inf");
        std::ofstream(package / "libTELMUDRV.so") << "driver";
        for (const auto& node : machine->deviceNodes())
            if (node.drive == "k7" && node.role == DeviceNode::Role::Disk)
                k7 = node.instanceId;
    }
    ~MachineInstallerTest() override
    {
        server->stop();
        installer->drain();
    }
    std::string trace() const
    {
        std::ifstream in(nsh::paths::machineDirectory() / "setup-trace.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    nsh::test::TempRoot root;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<setup::MachineDeviceInstaller> installer;
    std::unique_ptr<SimulatorServer> server;
    std::wstring k7;
    std::filesystem::path package;

    int run(const std::string& step) { return runInstaller({"--library", (package / "libTELMUCIN.so").string(), step}); }
};

TEST_F(MachineInstallerTest, ThePackageInstallsIntoTheMachineAndAReleaseGivesTheDiskItsNameBack)
{
    ASSERT_FALSE(k7.empty());
    ASSERT_EQ(run("DriverInstall"), 0);
    EXPECT_TRUE(std::filesystem::exists(nsh::paths::machineDirectory() / "windows/System32/TELMUCIN_x64.dll"));
    EXPECT_EQ(setup::DeviceInstaller::coInstallerEntries(L"{4D36E967-E325-11CE-BFC1-08002BE10318}"),
              std::vector<std::wstring>{L"TELMUCIN_x64.dll,TELMU_CoInstall"});

    const auto original = machine->deviceProperty(k7, "FriendlyName");
    ASSERT_TRUE(original.has_value());
    std::string error;
    ASSERT_TRUE(machine->setDeviceProperty(k7, "UpperFilters", DeviceValue::multiString({L"TELMUDRV_x64"}), error));
    ASSERT_TRUE(machine->setDeviceProperty(k7, "FriendlyName", DeviceValue::string(L"tmSATA k7 Enterprise [SDV]"), error));
    ASSERT_TRUE(machine->setDeviceKeyValue(k7, "TELMU_FRIENDLYNAME", DeviceValue::string(original->text), error));

    EXPECT_EQ(run("DeviceFree"), 0);
    EXPECT_EQ(machine->deviceProperty(k7, "UpperFilters"), DeviceValue::multiString({}));
    EXPECT_EQ(machine->deviceProperty(k7, "FriendlyName"), original);
    EXPECT_FALSE(machine->deviceKeyValue(k7, "TELMU_FRIENDLYNAME").has_value());

    EXPECT_EQ(run("DriverKill"), 0);
    EXPECT_TRUE(setup::DeviceInstaller::coInstallerEntries(L"{4D36E967-E325-11CE-BFC1-08002BE10318}").empty());
}

TEST_F(MachineInstallerTest, AnArrivingDiskIsHandedToTheCoInstaller)
{
    ASSERT_EQ(run("DriverInstall"), 0);
    const auto filters = machine->deviceProperty(k7, "UpperFilters");
    std::string error;
    ASSERT_TRUE(machine->unplug("k7", error)) << error;
    ASSERT_TRUE(machine->plug("k7", error)) << error;
    installer->drain();
    // The co-installer sees the new disk and takes it for one of the package's by the mark its
    // controller gives it. This machine has no kernel host, so the driver's per-disk path never
    // appears and the disk is left as it was.
    EXPECT_NE(trace().find("TELMU_CoInstall( DIF_NEWDEVICEWIZARD_FINISHINSTALL )"), std::string::npos) << trace();
    EXPECT_NE(trace().find("TELMU tmcin_is_eSATA_2 \"" + nsh::text::toUtf8(k7) + "\"\nTELMU tmcin_is_eSATA_2\n"),
              std::string::npos)
        << trace();
    EXPECT_NE(trace().find("TELMU tmcin_deduce_method CreateFile( \\\\.\\TELMUDRV\\Device\\"), std::string::npos) << trace();
    EXPECT_EQ(machine->deviceProperty(k7, "UpperFilters"), filters);
    EXPECT_EQ(machine->deviceKeyValue(k7, "ConfigFlags"), DeviceValue::dword(0)) << "installed once";

    // A disk that was installed before is not installed again when it comes back.
    std::ofstream(nsh::paths::machineDirectory() / "setup-trace.log", std::ios::trunc);
    ASSERT_TRUE(machine->unplug("k7", error));
    ASSERT_TRUE(machine->plug("k7", error));
    installer->drain();
    EXPECT_EQ(trace().find("DIF_NEWDEVICEWIZARD_FINISHINSTALL"), std::string::npos);
}

} // namespace
