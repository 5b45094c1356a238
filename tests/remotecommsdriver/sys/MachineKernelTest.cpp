// The kernel host as a layer of an in-process machine: a restart of the disk (the device
// installer's stack rebuild after a property change) builds the disk's kernel stack again, with
// the filter or without it as the disk's UpperFilters say, loading the driver when a disk needs it.
#include "support/TempRoot.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "remotecommsdriver/source/inc/TelmuIoctl.h"
#include "simulator/MachineFile.h"
#include "simulator/kernel/MachineKernel.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace nsh::simulator;
using nlohmann::json;

class MachineKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(parseMachine(json::parse(R"({"drives": [{"name": "k7", "bus": "esata", "firmware": "k7",
            "serial": "K7E0000001", "deviceProperties": {"UpperFilters": ["TELMUDRV_x64"]},
            "deviceKeyValues": {"TELMU_METHOD": {"tag": "APT"}}}]})"), description, error)) << error;
        ASSERT_TRUE(kernelhost::installDriverService(TELMU_SERVICE_NAME_X64, error)) << error;
        machine = std::make_unique<Machine>(description, nsh::paths::machineDirectory());
        kernelhost::HostOptions options;
        options.driverPath = TELMUDRV_PATH;
        options.virtualClock = true;
        kernel = std::make_unique<kernelhost::MachineKernel>(*machine, options);
        ASSERT_TRUE(machine->start(error)) << error;
    }

    json drive() { return machine->status()["drives"][0]; }
    std::wstring instance()
    {
        std::string id = drive()["instanceId"].get<std::string>();
        return std::wstring(id.begin(), id.end());
    }
    std::wstring pdo()
    {
        std::string name = drive()["pdoName"].get<std::string>();
        return std::wstring(name.begin(), name.end());
    }

    // Opens the disk's path and closes it again; the Windows error of the open.
    uint32_t opens()
    {
        uint32_t error = 0;
        uint64_t handle = machine->open(L"\\\\.\\TELMUDRV" + pdo(), nsh::device::kGenericRead | nsh::device::kGenericWrite, 3,
                                        Caller{0, getpid()}, error);
        if (handle)
            machine->close(handle);
        return handle ? 0 : error;
    }

    // Opens the disk's path and asks the chip for its identification; the Windows error.
    uint32_t identify()
    {
        uint32_t error = 0;
        uint64_t handle = machine->open(L"\\\\.\\TELMUDRV" + pdo(), nsh::device::kGenericRead | nsh::device::kGenericWrite, 3,
                                        Caller{0, getpid()}, error);
        if (!handle)
            return error;
        ControlReply reply = machine->control(handle, IOCTL_TELMU_COMMAND, {0, 0, 0, 0}, 500, {}, 0);
        machine->close(handle);
        return reply.ok ? 0 : reply.error;
    }

    void restartWith(std::vector<std::wstring> filters)
    {
        std::string error;
        ASSERT_TRUE(machine->setDeviceProperty(instance(), "UpperFilters", DeviceValue::multiString(std::move(filters)), error)) << error;
        ASSERT_TRUE(machine->restartDevice(instance(), error)) << error;
    }

    nsh::test::TempRoot root;
    MachineDescription description;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<kernelhost::MachineKernel> kernel;
};

TEST_F(MachineKernelTest, ARestartBuildsTheKernelStackAsTheUpperFiltersSay)
{
    auto& host = kernel->host();
    EXPECT_EQ(drive()["stack"], json::parse(R"(["TELMUDRV", "disk", "port"])"));
    EXPECT_EQ(identify(), 0u);
    EXPECT_TRUE(host.serviceRunning(TELMU_SERVICE_NAME_X64));
    // The driver keeps its devices: the service manager's stop is refused.
    EXPECT_EQ(kernel->stopService(TELMU_SERVICE_NAME_X64), kernelhost::kErrorInvalidServiceControl);

    restartWith({});
    EXPECT_EQ(drive()["stack"], json::parse(R"(["disk", "port"])"));
    // The disk keeps its port and disk drivers in the kernel, and the driver that stays loaded
    // opens it by the PDO's name through its control device; without filter devices it may be
    // stopped, and then the disk's path is gone.
    EXPECT_NE(host.disk(nsh::kernel::toU16(pdo())), nullptr);
    EXPECT_EQ(opens(), 0u);
    EXPECT_EQ(kernel->stopService(TELMU_SERVICE_NAME_X64), 0u);
    EXPECT_EQ(opens(), nsh::device::kErrorFileNotFound);
    EXPECT_FALSE(host.serviceRunning(TELMU_SERVICE_NAME_X64));
    EXPECT_EQ(identify(), nsh::device::kErrorFileNotFound);

    // PnP loads it again for the disk that names it.
    restartWith({TELMU_SERVICE_NAME_X64});
    EXPECT_TRUE(host.serviceRunning(TELMU_SERVICE_NAME_X64));
    EXPECT_EQ(drive()["stack"], json::parse(R"(["TELMUDRV", "disk", "port"])"));
    EXPECT_NE(host.disk(nsh::kernel::toU16(pdo())), nullptr);
    EXPECT_EQ(identify(), 0u);
}

TEST_F(MachineKernelTest, AFilterWithoutAServiceEntryStaysOutOfTheKernelStack)
{
    restartWith({});
    ASSERT_EQ(kernel->stopService(TELMU_SERVICE_NAME_X64), 0u);
    ASSERT_EQ(nsh::registry::RegistryKey::deleteKeyTree(nsh::registry::Hive::LocalMachine,
                                                        kernelhost::KernelHost::serviceKeyPath(TELMU_SERVICE_NAME_X64)),
              nsh::registry::Result::Success);
    restartWith({TELMU_SERVICE_NAME_X64});
    EXPECT_FALSE(kernel->host().serviceRunning(TELMU_SERVICE_NAME_X64));
    EXPECT_EQ(identify(), nsh::device::kErrorFileNotFound);
}

} // namespace
