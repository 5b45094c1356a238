// The setup calls over a device installer host: sets and their elements, buffer limits of
// properties and ids, class and device install parameters around a state change, device keys,
// control requests and the driver services.
#include "platform/setup/DriverServiceControl.h"
#include "platform/setup/FakeDeviceInstaller.h"
#include "platform/setup/SetupApi.h"

#include "platform/registry/RegistryKey.h"
#include "platform/service/ServiceManager.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

using namespace nsh::setup;
using nsh::registry::Value;
using nsh::test::FakeDeviceInstaller;
using nsh::test::FakeDisk;

namespace {

// Each test gets a fresh in-memory machine with two disks, each added below a controller whose
// service is msahci. One disk is present and carries a FakeDisk to answer driver requests, the
// other is known but not present. The setup calls take no installer argument: they find one
// through deviceInstallerHost(), so a test steers them by changing the fixture's installer and
// reads the outcome back from it.
class SetupApiTest : public ::testing::Test {
protected:
    SetupApiTest()
    {
        disk = installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2\\1", L"eSATA-2 k7 SCSI Disk Device", L"msahci",
                                 L"hdc", FakeDisk{});
        absent = installer.addDisk(L"SCSI\\DISK&VEN_OTHER\\2", L"Other", L"msahci", L"hdc", std::nullopt);
        // A Node starts out present, so the flag is cleared after the disk has been added.
        installer.node(absent).present = false;
    }
    // Declared ahead of the installer, so it is built first and destroyed last.
    nsh::test::TempRoot root;
    FakeDeviceInstaller installer;
    DEVINST disk = 0;
    DEVINST absent = 0;
};

TEST_F(SetupApiTest, ClassSetsHoldPresentOrAllDevicesAndEndWithNoMoreItems)
{
    struct Case {
        uint32_t flags;
        size_t count;
    };
    for (Case c : {Case{DIGCF_PRESENT, 1}, Case{0, 2}}) {
        HDEVINFO set = SetupDiGetClassDevsW(kDiskClassGuid, c.flags);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA element;
        size_t count = 0;
        // The tally doubles as the next index. With DIGCF_PRESENT, index 0 succeeds and index 1
        // fails, which leaves count at 1; with no flags the absent disk is listed too and count
        // ends at 2.
        while (SetupDiEnumDeviceInfo(set, static_cast<uint32_t>(count), &element))
            ++count;
        EXPECT_EQ(count, c.count);
        // The enumeration returns false for any failure, so this code is what tells a normal end
        // from an error.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        SetupDiDestroyDeviceInfoList(set);
    }
}

TEST_F(SetupApiTest, PropertiesAndIdsLargerThanTheBufferAreRefused)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList();
    SP_DEVINFO_DATA element;
    // The id is given in lower case although the disk was added in upper case: the lookup must
    // ignore case.
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, L"scsi\\disk&ven_nemro&prod_esata-2\\1", &element));
    const std::wstring name = L"eSATA-2 k7 SCSI Disk Device"; // 27 characters: 56 bytes with the terminator
    Value value;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &element, SPDRP_FRIENDLYNAME, value, 55));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &element, SPDRP_FRIENDLYNAME, value, 56));
    EXPECT_EQ(*value.asString(), name);
    // The fixture gives the disk no upper filters, so even an ample buffer ends in
    // ERROR_INVALID_DATA, the answer for a property that is not set.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &element, SPDRP_UPPERFILTERS, value, 8192));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    std::wstring id;
    // The id has 34 characters, 35 with the terminator. The limit counts characters, not bytes: 64
    // is enough below, though the text takes 70 bytes.
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &element, id, 10));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &element, id, 64));

    // This element names a devnode the installer knows, but it was never opened into this set.
    SP_DEVINFO_DATA foreign;
    foreign.DevInst = absent;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &foreign, id, 64)) << "an element of another set";
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ChangeStateCarriesOutTheClassParametersAndReportsARestart)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList();
    SP_DEVINFO_DATA element;
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2\\1", &element));
    // SetupDiChangeState takes no state argument; it works from the parameters stored beforehand
    // by SetupDiSetClassInstallParamsW, so calling it first must fail.
    EXPECT_FALSE(SetupDiChangeState(set, &element)) << "no class install parameters";
    EXPECT_EQ(GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);

    bool coInstallerCalled = false;
    installer.coInstaller = [&](uint32_t, HDEVINFO, SP_DEVINFO_DATA*) {
        coInstallerCalled = true;
        return NO_ERROR;
    };
    // One state change will ask for a reboot. The request does not make SetupDiChangeState fail;
    // it shows up afterwards as DI_NEEDREBOOT in the element's install parameters.
    installer.needRebootChanges = 1;
    SP_PROPCHANGE_PARAMS params;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_GLOBAL;
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &element, &params));
    ASSERT_TRUE(SetupDiChangeState(set, &element));
    ASSERT_EQ(installer.stateChanges.size(), 1u);
    EXPECT_EQ(installer.stateChanges[0].stateChange, DICS_PROPCHANGE);
    EXPECT_FALSE(coInstallerCalled) << "the default handler calls no co-installer";
    SP_DEVINSTALL_PARAMS install;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &element, install));
    // Masked, so other flags may be set without failing the test.
    EXPECT_EQ(install.Flags & DI_NEEDREBOOT, DI_NEEDREBOOT);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ParentsPropertiesAndStatusThroughTheConfigurationManager)
{
    DEVINST parent = 0;
    ASSERT_EQ(CM_Get_Parent(parent, disk, 0), CR_SUCCESS);
    Value service;
    // Configuration manager property codes are the SPDRP_ codes shifted by CM_DRP_OFFSET; without
    // the offset another property would be asked for.
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(parent, SPDRP_SERVICE + CM_DRP_OFFSET, service, 512), CR_SUCCESS);
    EXPECT_EQ(*service.asString(), L"msahci");
    // An unset property has its own code here, unlike the ERROR_INVALID_DATA of the SetupDi call.
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(parent, SPDRP_UPPERFILTERS + CM_DRP_OFFSET, service, 512),
              CR_NO_SUCH_VALUE);
    EXPECT_EQ(CM_Get_Parent(parent, parent, 0), CR_NO_SUCH_DEVNODE) << "the controller is at the root here";
    uint32_t status = 0, problem = 0;
    // The devnode still exists in the installer, but one that is not present has no status to
    // report.
    EXPECT_EQ(CM_Get_DevNode_Status(status, problem, absent, 0), CR_NO_SUCH_DEVINST);
}

TEST_F(SetupApiTest, ControlAnswersNeverGoBeyondTheCallersBuffer)
{
    // The tag sent below must be in this set, because a request in any other method gets no
    // answer.
    installer.node(disk).disk->workingMethods = {0x00564453};
    Value pdo;
    installer.getProperty(disk, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, pdo);
    DEVICE_HANDLE handle = CreateFileW(L"\\\\.\\TELMUDRV" + *pdo.asString());
    ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
    uint32_t tag = 0x00564453;
    // Starts at a nonzero value so that the 0 expected below proves the call wrote it.
    uint32_t returned = 7;
    ASSERT_TRUE(DeviceIoControl(handle, 0x22000C, &tag, 4, nullptr, 0, &returned));
    EXPECT_EQ(returned, 0u);
    uint8_t request[4] = {};
    uint8_t answer[500];
    ASSERT_TRUE(DeviceIoControl(handle, 0x220040, request, 4, answer, sizeof answer, &returned));
    // The full length is FakeDisk's default identifyBytes, which exactly fills the 500-byte
    // buffer.
    EXPECT_EQ(returned, 500u);
    // A null buffer with a nonzero size is contradictory and is refused, whereas null with size 0
    // was accepted above.
    EXPECT_FALSE(DeviceIoControl(handle, 0x220040, request, 4, nullptr, 8, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(CreateFileW(L"\\\\.\\TELMUDRV\\Device\\Nothing"), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SetupApiTest, DriverServicesNeedAnEntryAndStopIsRefusedWhileTheDriverFilters)
{
    SC_HANDLE manager = OpenSCManagerW();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceW(manager, L"TELMUDRV_x64"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    nsh::service::ServiceConfig config;
    config.serviceType = 1;
    config.startType = 3;
    config.binaryPath = L"System32\\Drivers\\TELMUDRV_x64.sys";
    // Opening a service depends on this entry: the same name was refused before it was created.
    ASSERT_EQ(nsh::service::ServiceManager::create(L"TELMUDRV_x64", config), 0u);
    SC_HANDLE service = OpenServiceW(manager, L"TELMUDRV_x64");
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(StartServiceW(service));
    EXPECT_FALSE(StartServiceW(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    // The filter is listed in lower case while the service is TELMUDRV_x64, so the match that
    // blocks the stop must ignore case. Status is filled in even when the stop is refused.
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({L"telmudrv_x64"});
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    installer.node(disk).properties.erase(SPDRP_UPPERFILTERS);
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    EXPECT_TRUE(DeleteService(service));
    // The name can no longer be opened, even though the earlier service handle is still open.
    EXPECT_EQ(OpenServiceW(manager, L"TELMUDRV_x64"), nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// A plain TEST builds no fixture, so no installer exists. The assertion comes first because the
// failures below mean nothing if a host is still registered.
TEST(SetupApiWithoutHost, EveryCallFailsCleanly)
{
    ASSERT_EQ(deviceInstallerHost(), nullptr);
    EXPECT_EQ(SetupDiGetClassDevsW(kDiskClassGuid, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateFileW(L"\\\\.\\TELMUDRV"), INVALID_DEVICE_HANDLE);
    DEVINST parent = 0;
    EXPECT_EQ(CM_Get_Parent(parent, 1, 0), CR_NO_SUCH_DEVNODE);
    // Returns nothing to check; the test only needs it to come back without a host to receive the
    // text.
    OutputDebugStringW(L"dropped");
}

} // namespace
