// The machine's events as controls: arrivals, removals and session changes become their records;
// events no service is told of are dropped before a record is built.
#include "platform/device/ControlCodes.h"
#include "platform/service/MachineEvents.h"
#include "platform/service/ServiceTypes.h"

#include <gtest/gtest.h>

namespace {

using namespace nsh::service;
using nsh::device::DeviceEvent;

const std::wstring kDiskClass = L"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
const std::wstring kDiskPath = L"\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_DESK_USB3#1#" + kDiskClass;

TEST(MachineEventsTest, DeviceEventsBecomeDeviceEventControlsWithTheirRecord)
{
    for (uint32_t type : {nsh::device::kDeviceArrival, nsh::device::kDeviceRemoveComplete}) {
        auto control = machineControlOf({DeviceEvent::Kind::Device, type, kDiskClass, kDiskPath, 0});
        ASSERT_TRUE(control) << type;
        EXPECT_EQ(control->control, kControlDeviceEvent);
        EXPECT_EQ(control->eventType, type);
        EXPECT_EQ(control->interfaceClass, kDiskInterfaceGuid);
        auto record = decodeDeviceInterfaceRecord(control->eventData.data(), control->eventData.size());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->path, kDiskPath);
        EXPECT_EQ(record->interfaceClass, kDiskInterfaceGuid);
    }
}

// A subscription that came back after the machine restarted: the service is told to list the
// present devices again, by a device event of the disk class (so a service registered for disk
// interfaces gets it) whose record is valid and names no device.
TEST(MachineEventsTest, AResubscriptionBecomesADeviceNodesChangedControl)
{
    DeviceEvent event;
    event.kind = DeviceEvent::Kind::Resubscribed;
    auto control = machineControlOf(event);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->control, kControlDeviceEvent);
    EXPECT_EQ(control->eventType, kDeviceNodesChanged);
    EXPECT_EQ(control->interfaceClass, kDiskInterfaceGuid);
    auto record = decodeDeviceInterfaceRecord(control->eventData.data(), control->eventData.size());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->path.empty());
}

TEST(MachineEventsTest, SessionChangesBecomeSessionChangeControls)
{
    auto control = machineControlOf({DeviceEvent::Kind::Session, nsh::device::kSessionLock, L"", L"", 0x01020304});
    ASSERT_TRUE(control);
    EXPECT_EQ(control->control, kControlSessionChange);
    EXPECT_EQ(control->eventType, nsh::device::kSessionLock);
    EXPECT_EQ(control->eventData, (std::vector<uint8_t>{8, 0, 0, 0, 4, 3, 2, 1}));
}

TEST(MachineEventsTest, EventsNoServiceIsToldOfAreDropped)
{
    struct Case {
        const char* what;
        DeviceEvent event;
    } cases[] = {
        {"other device event", {DeviceEvent::Kind::Device, 0x8001, kDiskClass, kDiskPath, 0}},
        {"class that is no GUID", {DeviceEvent::Kind::Device, 0x8000, L"{NOT-A-GUID}", kDiskPath, 0}},
        {"empty path", {DeviceEvent::Kind::Device, 0x8000, kDiskClass, L"", 0}},
        {"path with a NUL", {DeviceEvent::Kind::Device, 0x8000, kDiskClass, std::wstring(L"A\0B", 3), 0}},
        {"path too long for a record", {DeviceEvent::Kind::Device, 0x8000, kDiskClass, std::wstring(40000, L'A'), 0}},
        {"session type 0", {DeviceEvent::Kind::Session, 0, L"", L"", 1}},
        {"unknown session type", {DeviceEvent::Kind::Session, 12, L"", L"", 1}},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(machineControlOf(c.event)) << c.what;
}

} // namespace
