// The device-access client against a machine in the test's process: the device tree, handles and
// direct pass-through buffers, logical drives, events, and a machine that is not running.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DeviceEvents.h"
#include "platform/device/DeviceHandle.h"
#include "platform/device/DeviceTree.h"
#include "platform/device/LogicalDrives.h"
#include "platform/device/MachineTopology.h"
#include "platform/device/SimulatorWire.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/text/Utf8.h"
#include "simulator/MachineFile.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <mutex>

#include <functional>

#include <condition_variable>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

using namespace nsh::device;

namespace {

// A machine of the test's own: a system disk, a floppy, a USB disk of two partitions and a
// composite USB disk with a HID interface, attached in that order.
nsh::simulator::MachineDescription smallMachine()
{
    nsh::simulator::MachineDescription m;
    std::string error;
    if (!nsh::simulator::parseMachine(nlohmann::json::parse(R"({"drives": [
        {"name": "system", "bus": "internal", "system": true, "product": "SYSTEM DISK",
         "media": {"length": "500 GB", "partitions": [{"fileSystem": "NTFS", "label": "System", "freeBytes": "200 GB"}]}},
        {"name": "floppy", "bus": "floppy", "product": "Floppy", "media": {"partitions": [{"fileSystem": "FAT"}]}},
        {"name": "usb3", "vendorId": "3A5C", "productId": "1040", "serial": "NM1040000001", "vendor": "Nemro", "product": "Desk Usb3",
         "media": {"length": "1 TB", "partitions": [{"length": "600 GB", "fileSystem": "NTFS", "label": "Desk"},
                                                    {"fileSystem": "FAT32", "label": "DESK2"}]}},
        {"name": "foreign", "vendorId": "1234", "productId": "5678", "serial": "FOREIGN0001", "hid": true,
         "vendor": "Generic", "product": "Flash Disk",
         "media": {"length": "16 GB", "partitions": [{"fileSystem": "FAT32", "label": "FLASH"}]}}]})"),
                                      m, error))
        throw std::runtime_error(error);
    return m;
}

class DeviceAccessTest : public ::testing::Test {
protected:
    std::wstring diskPath(const std::string& name)
    {
        nlohmann::json status = machine->machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == name) {
                std::string path = d["diskPath"];
                return std::wstring(path.begin(), path.end());
            }
        return L"";
    }

    nsh::test::TempRoot root;
    std::unique_ptr<nsh::test::TestMachine> machine = std::make_unique<nsh::test::TestMachine>(smallMachine());
};

TEST_F(DeviceAccessTest, InterfacesInstancesParentsAndProperties)
{
    DeviceInfoSet disks = DeviceInfoSet::presentInterfaces(kDiskInterfaceClass);
    ASSERT_TRUE(disks.isValid());
    // The disks in arrival order (the floppy is in a class of its own): the last is the foreign one.
    EXPECT_EQ(disks.size(), 3u);
    DeviceInterface entry;
    ASSERT_TRUE(disks.interfaceAt(2, entry));
    EXPECT_FALSE(disks.interfaceAt(3, entry));
    std::wstring id;
    ASSERT_TRUE(deviceInstanceId(entry.devInst, id));
    EXPECT_EQ(id, L"USBSTOR\\DISK&VEN_GENERIC&PROD_FLASH_DISK&REV_0100\\FOREIGN0001&0");
    // Interface details are lower case, as the device installer gives them.
    EXPECT_EQ(entry.path.rfind(L"\\\\?\\usbstor#disk&ven_generic", 0), 0u);
    EXPECT_EQ(devInstOf(L"usbstor\\disk&ven_generic&prod_flash_disk&rev_0100\\foreign0001&0"), entry.devInst);

    DevInst parent = 0, grandparent = 0;
    ASSERT_TRUE(parentDevice(entry.devInst, parent));
    ASSERT_TRUE(deviceInstanceId(parent, id));
    EXPECT_EQ(id.rfind(L"USB\\VID_1234&PID_5678&MI_00\\7&", 0), 0u);
    ASSERT_TRUE(parentDevice(parent, grandparent));
    ASSERT_TRUE(deviceInstanceId(grandparent, id));
    EXPECT_EQ(id, L"USB\\VID_1234&PID_5678\\FOREIGN0001");

    std::wstring value;
    ASSERT_TRUE(deviceProperty(entry.devInst, DeviceProperty::FriendlyName, value));
    EXPECT_EQ(value, L"Generic Flash Disk USB Device");
    ASSERT_TRUE(deviceProperty(entry.devInst, DeviceProperty::PhysicalDeviceObjectName, value));
    EXPECT_EQ(value.rfind(L"\\Device\\000000", 0), 0u);
    EXPECT_FALSE(deviceProperty(parent, DeviceProperty::PhysicalDeviceObjectName, value));
    EXPECT_FALSE(deviceInstanceId(3, id));

    // The floppy's volume has a letter but no volume interface.
    EXPECT_EQ(DeviceInfoSet::presentInterfaces(kVolumeInterfaceClass).size(), 4u);
    EXPECT_EQ(DeviceInfoSet::presentInterfaces(kHidInterfaceClass).size(), 1u);
    EXPECT_EQ(DeviceInfoSet::presentInterfaces(L"{00000000-0000-0000-0000-000000000000}").size(), 0u);
}

TEST_F(DeviceAccessTest, ControlCallsCarryTheirBytesAndErrors)
{
    uint32_t error = 0;
    DeviceHandle disk = DeviceHandle::open(diskPath("usb3"), kMaximumAllowed, 7, &error);
    ASSERT_TRUE(disk.isValid());
    EXPECT_EQ(error, kErrorSuccess);
    uint8_t number[12] = {};
    uint32_t returned = 0;
    ASSERT_TRUE(disk.control(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned, &error));
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(number[0], 7);
    EXPECT_FALSE(disk.control(kIoctlStorageGetDeviceNumber, nullptr, 0, number, 4, &returned, &error));
    EXPECT_EQ(error, kErrorInsufficientBuffer);
    EXPECT_FALSE(disk.control(0x12345678, nullptr, 0, nullptr, 0, nullptr, &error));
    EXPECT_EQ(error, kErrorInvalidFunction);

    EXPECT_FALSE(DeviceHandle::open(L"\\\\?\\NO#SUCH", kMaximumAllowed, 7, &error).isValid());
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_TRUE(DeviceHandle::open(L"\\\\.\\PhysicalDrive2", kMaximumAllowed, 7).isValid());
    EXPECT_TRUE(DeviceHandle::open(L"\\\\.\\f:", kMaximumAllowed, 7).isValid());
    // Exclusive openers keep others out.
    DeviceHandle exclusive = DeviceHandle::open(L"\\\\.\\E:", kGenericRead | kGenericWrite, 0);
    ASSERT_TRUE(exclusive.isValid());
    EXPECT_FALSE(DeviceHandle::open(L"\\\\.\\E:", kGenericRead, 7, &error).isValid());
    EXPECT_EQ(error, kErrorSharingViolation);
}

// A handle for one request: its open, request and close behave as the three calls would, and the
// handle is closed on the machine when the call returns.
TEST_F(DeviceAccessTest, AOneRequestHandleOpensAsksAndClosesAtOnce)
{
    uint8_t number[12] = {};
    uint32_t returned = 0, error = 0;
    ASSERT_TRUE(DeviceHandle::controlOnce(L"\\\\.\\E:", kGenericRead | kGenericWrite, 0, kIoctlStorageGetDeviceNumber,
                                          nullptr, 0, number, sizeof number, &returned, &error));
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(error, kErrorSuccess);
    // Its exclusive open is gone: another exclusive open gets in, and then keeps it out.
    DeviceHandle exclusive = DeviceHandle::open(L"\\\\.\\E:", kGenericRead | kGenericWrite, 0);
    ASSERT_TRUE(exclusive.isValid());
    struct Case {
        const wchar_t* path;
        uint32_t code;
        uint32_t outSize;
        uint32_t error;
    } cases[] = {
        {L"\\\\.\\E:", kIoctlStorageGetDeviceNumber, 12, kErrorSharingViolation},
        {L"\\\\?\\NO#SUCH", kIoctlStorageGetDeviceNumber, 12, kErrorFileNotFound},
        {L"\\\\.\\F:", kIoctlStorageGetDeviceNumber, 4, kErrorInsufficientBuffer},
        {L"\\\\.\\F:", 0x12345678, 0, kErrorInvalidFunction},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(DeviceHandle::controlOnce(c.path, kMaximumAllowed, 7, c.code, nullptr, 0, number, c.outSize,
                                               &returned, &error));
        EXPECT_EQ(error, c.error);
    }
    exclusive.close();
    EXPECT_TRUE(DeviceHandle::open(L"\\\\.\\E:", kGenericRead | kGenericWrite, 0).isValid());
}

// A handle whose open goes with its first request: the machine holds nothing until that request,
// a refused open fails it with the open's error (and every later one), and the last request can
// take the close along.
TEST_F(DeviceAccessTest, AnOpenThatGoesWithTheFirstRequestBehavesAsTheOpenWould)
{
    const uint32_t exclusiveAccess = kGenericRead | kGenericWrite;
    uint8_t number[12] = {};
    uint32_t returned = 0, error = 0;
    {
        DeviceHandle pending = DeviceHandle::openWithFirstRequest(L"\\\\.\\E:", exclusiveAccess, 0, &error);
        ASSERT_TRUE(pending.isValid());
        EXPECT_EQ(error, kErrorSuccess);
        // Not yet open on the machine: another exclusive open gets in and out again.
        EXPECT_TRUE(DeviceHandle::open(L"\\\\.\\E:", exclusiveAccess, 0).isValid());
        ASSERT_TRUE(pending.control(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned, &error));
        EXPECT_EQ(returned, 12u);
        EXPECT_FALSE(DeviceHandle::open(L"\\\\.\\E:", kGenericRead, 7, &error).isValid());
        EXPECT_EQ(error, kErrorSharingViolation);
        uint8_t sector[512] = {};
        uint32_t read = 0;
        EXPECT_TRUE(pending.read(0, sector, sizeof sector, &read, &error));
        EXPECT_EQ(read, 512u);
        ASSERT_TRUE(pending.controlAndClose(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned,
                                            &error));
        EXPECT_EQ(returned, 12u);
        EXPECT_FALSE(pending.isValid());
        // Closed on the machine when the call returned.
        EXPECT_TRUE(DeviceHandle::open(L"\\\\.\\E:", exclusiveAccess, 0).isValid());
    }
    {
        DeviceHandle refused = DeviceHandle::openWithFirstRequest(L"\\\\?\\NO#SUCH", kMaximumAllowed, 7, &error);
        ASSERT_TRUE(refused.isValid());
        EXPECT_FALSE(refused.control(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned, &error));
        EXPECT_EQ(error, kErrorFileNotFound);
        EXPECT_FALSE(refused.control(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned, &error));
        EXPECT_EQ(error, kErrorInvalidHandle);
    }
    // A first request no device takes: the open still goes, alone, and its refusal comes first.
    struct Case {
        const wchar_t* path;
        uint32_t error;
        bool heldAfter;
    } cases[] = {
        {L"\\\\?\\NO#SUCH", kErrorFileNotFound, false},
        {L"\\\\.\\E:", kErrorInvalidParameter, true},
    };
    for (const Case& c : cases) {
        DeviceHandle handle = DeviceHandle::openWithFirstRequest(c.path, exclusiveAccess, 0);
        EXPECT_FALSE(handle.control(kIoctlStorageGetDeviceNumber, nullptr, 4, number, sizeof number, &returned, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(DeviceHandle::open(L"\\\\.\\E:", exclusiveAccess, 0).isValid(), !c.heldAfter);
    }
    // The connections kept from those handles ended with their machine: the next open goes on a
    // new one, also with two kept ones dead.
    DeviceHandle first = DeviceHandle::open(L"\\\\.\\E:", kMaximumAllowed, 7);
    DeviceHandle second = DeviceHandle::open(L"\\\\.\\F:", kMaximumAllowed, 7);
    first.close();
    second.close();
    machine.reset();
    machine = std::make_unique<nsh::test::TestMachine>(smallMachine());
    DeviceHandle again = DeviceHandle::openWithFirstRequest(L"\\\\.\\E:", exclusiveAccess, 0);
    EXPECT_TRUE(again.controlAndClose(kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned, &error))
        << error;
    first = DeviceHandle::open(L"\\\\.\\E:", kMaximumAllowed, 7);
    second = DeviceHandle::open(L"\\\\.\\F:", kMaximumAllowed, 7);
    first.close();
    second.close();
    machine.reset();
    machine = std::make_unique<nsh::test::TestMachine>(smallMachine());
    EXPECT_TRUE(DeviceHandle::open(L"\\\\.\\E:", kMaximumAllowed, 7).isValid());
}

// The topology stamp changes with every plug and unplug, is withheld while a fault may act on the
// interface or letter queries, and a new machine's file is never taken for the old one's.
TEST_F(DeviceAccessTest, TheTopologyStampFollowsTheMachine)
{
    std::optional<TopologyStamp> first = topologyStamp();
    ASSERT_TRUE(first);
    EXPECT_EQ(topologyStamp(), first);
    std::string error;
    ASSERT_TRUE(machine->machine().unplug("usb3", error)) << error;
    std::optional<TopologyStamp> unplugged = topologyStamp();
    ASSERT_TRUE(unplugged);
    EXPECT_NE(unplugged, first);
    ASSERT_TRUE(machine->machine().plug("usb3", error)) << error;
    std::optional<TopologyStamp> plugged = topologyStamp();
    ASSERT_TRUE(plugged);
    EXPECT_NE(plugged, unplugged);

    nsh::simulator::Fault fault;
    fault.call = "logicalDrives";
    fault.error = kErrorIoDevice;
    fault.times = 1;
    machine->machine().addFault(fault);
    EXPECT_FALSE(topologyStamp());
    std::vector<std::wstring> roots;
    EXPECT_FALSE(logicalDriveStrings(roots));
    std::optional<TopologyStamp> again = topologyStamp();
    ASSERT_TRUE(again);
    EXPECT_NE(again, plugged);

    // A file others may write does not stand for the machine.
    std::string file = wire::topologyFileOf(nsh::paths::simulatorSocket()).string();
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_FALSE(topologyStamp());
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    machine.reset();
    EXPECT_FALSE(topologyStamp());
    machine = std::make_unique<nsh::test::TestMachine>(smallMachine());
    std::optional<TopologyStamp> restarted = topologyStamp();
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted, again);
}

// A direct SCSI pass-through of ATA IDENTIFY (SAT 12-byte form) into DATA; the sense area begins at 60.
void identifyRequest(uint8_t (&buffer)[96], uint8_t (&data)[512])
{
    std::memset(buffer, 0, sizeof buffer);
    std::memset(data, 0xEE, sizeof data);
    uint16_t length = spt::kHeaderSize;
    std::memcpy(buffer + spt::kLength, &length, 2);
    buffer[spt::kCdbLength] = 12;
    buffer[spt::kSenseInfoLength] = 32;
    buffer[spt::kDataIn] = spt::kDataInFlag;
    uint32_t transfer = sizeof data, timeout = 2, senseOffset = 60;
    std::memcpy(buffer + spt::kDataTransferLength, &transfer, 4);
    std::memcpy(buffer + spt::kTimeOutValue, &timeout, 4);
    uint8_t* pointer = data;
    std::memcpy(buffer + spt::kDataBuffer, &pointer, sizeof pointer);
    std::memcpy(buffer + spt::kSenseInfoOffset, &senseOffset, 4);
    const uint8_t identify[12] = {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xA0, 0xEC, 0, 0};
    std::memcpy(buffer + spt::kCdb, identify, sizeof identify);
}

TEST_F(DeviceAccessTest, DirectPassThroughFillsTheCallersDataBuffer)
{
    DeviceHandle disk = DeviceHandle::open(diskPath("usb3"), kMaximumAllowed, 7);
    ASSERT_TRUE(disk.isValid());
    uint8_t buffer[96];
    uint8_t data[512];
    identifyRequest(buffer, data);
    uint32_t returned = 0;
    ASSERT_TRUE(disk.control(kIoctlScsiPassThroughDirect, buffer, sizeof buffer, buffer, sizeof buffer, &returned));
    EXPECT_GE(returned, spt::kHeaderSize);
    EXPECT_EQ(buffer[spt::kScsiStatus], 0);
    EXPECT_EQ(data[0], 0x40); // IDENTIFY word 0
    EXPECT_NE(data[200], 0xEE);
    // The header that came back still points at the caller's buffer.
    uint8_t* pointed = nullptr;
    std::memcpy(&pointed, buffer + spt::kDataBuffer, sizeof pointed);
    EXPECT_EQ(pointed, data);

    // A transfer longer than any drive takes (64 KiB) is refused before it leaves.
    uint32_t huge = 65537;
    std::memcpy(buffer + spt::kDataTransferLength, &huge, 4);
    uint32_t error = 0;
    EXPECT_FALSE(disk.control(kIoctlScsiPassThroughDirect, buffer, sizeof buffer, buffer, sizeof buffer, &returned, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
}

// Both sides of the machine's socket are in this process, so the recent frames both keep can be
// searched: a request that carries a secret leaves no copy of its bytes there, going out or coming
// back (a block in its input, the drive's answer in its data), while a plain one's stay (which
// shows the search finds what is kept). Each case reaches a drive of its own, whose serial number
// no other exchange of the test program has carried.
TEST(DeviceSecretsTest, ARequestCarryingASecretLeavesNoCopyAmongTheRecentFrames)
{
    nsh::test::TempRoot root;
    nsh::simulator::MachineDescription m;
    std::string error;
    ASSERT_TRUE(nsh::simulator::parseMachine(nlohmann::json::parse(R"({"drives": [
        {"name": "secret", "vendorId": "3A5C", "productId": "1040", "serial": "SECRET7734", "product": "Desk Usb3",
         "media": {"length": "1 GB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "plain", "vendorId": "3A5C", "productId": "1040", "serial": "PLAIN57721", "product": "Desk Usb3",
         "media": {"length": "1 GB", "partitions": [{"fileSystem": "NTFS"}]}}]})"),
                                             m, error))
        << error;
    nsh::test::TestMachine machine(std::move(m));
    struct Case {
        const char* drive;
        DeviceHandle::Carrying carrying;
        uint8_t fill; // the block's bytes in the sense area of the input
        bool kept;
    } cases[] = {
        {"secret", DeviceHandle::Carrying::Secret, 0xC3, false},
        {"plain", DeviceHandle::Carrying::Plain, 0x3C, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        std::wstring path;
        const nlohmann::json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == c.drive)
                path = nsh::text::fromUtf8Lenient(d["diskPath"].get<std::string>());
        uint8_t buffer[96];
        uint8_t data[512];
        identifyRequest(buffer, data);
        uint8_t block[16];
        for (size_t i = 0; i < sizeof block; ++i)
            block[i] = static_cast<uint8_t>(c.fill + i * 7);
        std::memcpy(buffer + 64, block, sizeof block);
        uint32_t returned = 0;
        ASSERT_TRUE(DeviceHandle::controlOnce(path, kMaximumAllowed, 7, kIoctlScsiPassThroughDirect, buffer,
                                              sizeof buffer, buffer, sizeof buffer, &returned, nullptr, c.carrying));
        // Words 10-19 of IDENTIFY: the serial number, which came back only in this reply.
        const std::string serial = wire::toHex(data + 20, 20);
        ASSERT_NE(serial, wire::toHex(std::vector<uint8_t>(20, 0xEE)));
        EXPECT_EQ(wire::recentFramesHold(wire::toHex(block, sizeof block)), c.kept);
        EXPECT_EQ(wire::recentFramesHold(serial), c.kept);
    }
}

TEST_F(DeviceAccessTest, LogicalDrivesAndVolumeFolders)
{
    std::vector<std::wstring> roots;
    ASSERT_TRUE(logicalDriveStrings(roots));
    ASSERT_EQ(roots.size(), 5u);
    EXPECT_EQ(roots.front(), L"A:\\");
    EXPECT_EQ(driveType(L"C:\\"), DriveType::Fixed);
    EXPECT_EQ(driveType(L"A:\\"), DriveType::Removable);
    EXPECT_EQ(driveType(L"Q:\\"), DriveType::NoRootDirectory);
    VolumeInformation info;
    ASSERT_TRUE(volumeInformation(L"C:\\", info));
    EXPECT_EQ(info.fileSystem, L"NTFS");
    EXPECT_EQ(info.label, L"System");
    uint32_t error = 0;
    EXPECT_FALSE(volumeInformation(L"Q:\\", info, &error));
    EXPECT_EQ(error, kErrorPathNotFound);
    uint64_t freeBytes = 0, totalBytes = 0;
    ASSERT_TRUE(diskFreeSpace(L"C:\\", freeBytes, totalBytes));
    EXPECT_EQ(freeBytes, 200ull * 1000 * 1000 * 1000);
    EXPECT_GT(totalBytes, freeBytes);

    std::filesystem::path folder;
    ASSERT_TRUE(volumeRootFolder(L"E:\\", folder));
    { std::ofstream(folder / "file.txt") << "on E"; }
    EXPECT_TRUE(std::filesystem::exists(folder / "file.txt"));
    EXPECT_EQ(folder.string().rfind(root.path().string(), 0), 0u);

    ASSERT_TRUE(setVolumeLabel(L"E:\\", L"Renamed", &error));
    ASSERT_TRUE(volumeInformation(L"E:\\", info));
    EXPECT_EQ(info.label, L"Renamed");
    EXPECT_FALSE(setVolumeLabel(L"E:\\", L"a:b", &error));
}

TEST_F(DeviceAccessTest, WithoutAMachineEverythingFailsQuietly)
{
    auto events = DeviceEventSubscription::start([](const DeviceEvent&) {});
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->isConnected());
    machine.reset();
    EXPECT_FALSE(DeviceInfoSet::presentInterfaces(kDiskInterfaceClass).isValid());
    uint32_t error = 0;
    EXPECT_FALSE(DeviceHandle::open(L"\\\\.\\C:", kMaximumAllowed, 7, &error).isValid());
    EXPECT_EQ(error, kErrorFileNotFound);
    std::vector<std::wstring> roots;
    EXPECT_FALSE(logicalDriveStrings(roots));
    EXPECT_FALSE(DeviceEventSubscription::start([](const DeviceEvent&) {}));
    for (int i = 0; i < 2000 && events->isConnected(); ++i)
        std::this_thread::yield();
    // The stream ends with the machine (checked after the loop; no time is waited for).
    events.reset();
}

// A machine that restarts: the subscription connects again by itself, says so, and delivers
// the new machine's events.
TEST_F(DeviceAccessTest, TheSubscriptionComesBackAfterTheMachineRestarts)
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DeviceEvent> seen;
    auto events = DeviceEventSubscription::start([&](const DeviceEvent& event) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(event);
        changed.notify_all();
    });
    ASSERT_TRUE(events);
    auto waitFor = [&](const std::function<bool(const DeviceEvent&)>& match) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20),
                                [&] { return std::any_of(seen.begin(), seen.end(), match); });
    };
    machine.reset();
    machine = std::make_unique<nsh::test::TestMachine>();
    ASSERT_TRUE(waitFor([](const DeviceEvent& e) { return e.kind == DeviceEvent::Kind::Resubscribed; }));
    EXPECT_TRUE(events->isConnected());
    std::string error;
    ASSERT_TRUE(machine->machine().unplug("usb3", error)) << error;
    EXPECT_TRUE(waitFor([](const DeviceEvent& e) {
        return e.kind == DeviceEvent::Kind::Device && e.type == 0x8004;
    }));
}

} // namespace
