// The machine's device stacks: names and symbolic links, a filter layer that sends requests down
// and opens devices by name from inside its own request while holding its lock (on two drives at
// once), a drive stuck in a command that holds up no other drive, and device properties that last.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DeviceHandle.h"
#include "platform/paths/RuntimePaths.h"
#include "simulator/Bytes.h"
#include "simulator/MachineFile.h"
#include "simulator/SimulatorServer.h"
#include "simulator/TestMachine.h"
#include "simulator/machine/Machine.h"
#include "simulator/machine/NameTable.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

using namespace nsh::simulator;
using namespace nsh::device;
using nlohmann::json;

namespace {

// Each test builds a simulated machine from one description of four drives: an internal system
// disk, two eSATA disks that receive the test filter, and a USB disk that does not. The fixture
// registers a provider that stacks a filter on each matching disk. A request on a disk handle
// enters that filter, which either passes it down or, for one test code, does nested work through
// the layer below and through devices opened by name. Other tests drive the name table directly,
// reload saved properties into a second machine, or reach a served machine from a second process.
// A description that does not parse throws.
MachineDescription twoDrives()
{
    MachineDescription m;
    std::string error;
    bool ok = parseMachine(json::parse(R"({
      "drives": [
        {"name": "sys", "bus": "internal", "system": true, "product": "DISK",
         "media": {"length": "100 GiB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "one", "bus": "esata", "vendor": "Nemro", "product": "One",
         "media": {"length": "10 GiB", "partitions": [{"fileSystem": "NTFS", "label": "ONE"}]}},
        {"name": "two", "bus": "esata", "vendor": "Nemro", "product": "Two",
         "media": {"length": "10 GiB", "partitions": [{"fileSystem": "NTFS", "label": "TWO"}]}},
        {"name": "usb", "vendorId": "3A5C", "productId": "1040", "serial": "USB1",
         "media": {"length": "10 GiB", "partitions": [{"fileSystem": "NTFS"}]}}
      ]})"),
                            m, error);
    if (!ok)
        throw std::runtime_error(error);
    return m;
}

// Takes a fresh status snapshot on every call, so a value read before a restart or unplug does not
// follow the machine. An unknown name gives a null json, on which a later get<int>() or
// get<std::string>() throws.
json driveOf(Machine& machine, const std::string& name)
{
    json status = machine.status();
    for (const auto& d : status["drives"])
        if (d["name"] == name)
            return d;
    return json();
}

// Widens byte by byte with no decoding, so it is right only for ASCII text such as instance ids,
// PDO names and device paths.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// An ATA IDENTIFY DEVICE in a buffered SCSI pass-through request (ATA PASS-THROUGH (12)).
std::vector<uint8_t> identifyRequest()
{
    // The input ends with the sense area, and the data area is only described in it. Sense starts
    // at offset 60 and takes 32 bytes, up to 92; data starts at 96, the next multiple of 8.
    // Callers therefore pass an output size of 96 + 512 = 608 and read the identify data from
    // offset 96.
    std::vector<uint8_t> in(spt::kHeaderSize + 4 + 32, 0);
    putU16(in, spt::kLength, spt::kHeaderSize);
    putU8(in, spt::kCdbLength, 12);
    putU8(in, spt::kSenseInfoLength, 32);
    putU8(in, spt::kDataIn, spt::kDataInFlag);
    putU32(in, spt::kDataTransferLength, 512);
    putU32(in, spt::kTimeOutValue, 2);
    // For the buffered form of the request this field is an offset from the start of the buffer,
    // not a pointer. It must agree with the 96 that the callers use for their output size and for
    // reading the reply.
    putU64(in, spt::kDataBuffer, 96);
    putU32(in, spt::kSenseInfoOffset, 60);
    const uint8_t cdb[12] = {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xA0, 0xEC, 0, 0};
    putBytes(in, spt::kCdb, cdb, sizeof cdb);
    return in;
}

// ---- names --------------------------------------------------------------------------------------

class Named : public DeviceLayer {
public:
    // The name is the only thing that tells two of these layers apart, so the test can see through
    // layerName() which device a path led to.
    explicit Named(std::string name) : m_name(std::move(name)) {}
    std::string layerName() const override { return m_name; }
    ControlReply dispatch(IoRequest&) override { return doneReply(); }

private:
    std::string m_name;
};

TEST(NameTableTest, PathsResolveThroughLinksToADeviceAndTheRestOfThePath)
{
    NameTable names;
    auto volume = std::make_shared<Named>("volume");
    auto control = std::make_shared<Named>("control");
    ASSERT_TRUE(names.addDevice(L"\\Device\\HarddiskVolume3", volume));
    // The first half of a two-step chain: E: leads to Harddisk1\Partition1, which leads to
    // HarddiskVolume3. Resolving E: has to follow links until it meets a device, not just one
    // link.
    ASSERT_TRUE(names.addLink(L"\\Device\\Harddisk1\\Partition1", L"\\Device\\HarddiskVolume3"));
    ASSERT_TRUE(names.addLink(L"\\DosDevices\\E:", L"\\Device\\Harddisk1\\Partition1"));
    ASSERT_TRUE(names.addDevice(L"\\Device\\TELMUDRV", control));
    ASSERT_TRUE(names.addLink(L"\\??\\TELMUDRV", L"\\Device\\TELMUDRV"));
    // Two links that point at each other. Both are accepted when added, and the Loop case below
    // checks that resolving them ends with no result instead of running forever.
    ASSERT_TRUE(names.addLink(L"\\GLOBAL??\\Loop", L"\\GLOBAL??\\Loop2"));
    ASSERT_TRUE(names.addLink(L"\\GLOBAL??\\Loop2", L"\\GLOBAL??\\Loop"));
    EXPECT_FALSE(names.addLink(L"\\GLOBAL??\\e:", L"\\Device\\Other")); // taken, whatever the case
    // A name that ends in a backslash is refused.
    EXPECT_FALSE(names.addDevice(L"\\Device\\Bad\\", volume));

    struct Case {
        const wchar_t* path;
        const char* device; // nullptr: does not resolve
        const wchar_t* rest;
    };
    // For example, \\.\E:\folder\file follows E: to the volume and leaves \folder\file as the
    // rest, while \\.\TELMUDRV\Device\0000002C stops at the control device and leaves
    // \Device\0000002C, although that looks like a device name itself. A bare directory such as
    // \Device and an empty path resolve to nothing.
    const Case cases[] = {
        {L"\\\\.\\E:", "volume", L""},
        {L"\\\\?\\e:", "volume", L""},
        {L"\\\\.\\Global\\E:", "volume", L""},
        {L"\\DosDevices\\E:", "volume", L""},
        {L"\\Device\\Harddisk1\\Partition1", "volume", L""},
        {L"\\\\.\\E:\\folder\\file", "volume", L"\\folder\\file"},
        {L"\\\\.\\TELMUDRV", "control", L""},
        {L"\\\\.\\Global\\TELMUDRV", "control", L""},
        {L"\\\\.\\TELMUDRV\\Device\\0000002C", "control", L"\\Device\\0000002C"},
        {L"\\\\.\\F:", nullptr, L""},
        {L"\\\\.\\Loop", nullptr, L""},
        {L"\\Device", nullptr, L""},
        {L"", nullptr, L""},
    };
    for (const auto& c : cases) {
        NameTable::Resolved resolved;
        bool found = names.resolve(NameTable::kernelName(c.path), resolved);
        EXPECT_EQ(found, c.device != nullptr) << std::string(c.path, c.path + std::wcslen(c.path));
        // Both conditions are needed: a wrong result has already been reported above, and
        // comparing with a null name or reading an unset device would crash the test.
        if (found && c.device) {
            EXPECT_EQ(resolved.device->layerName(), c.device);
            EXPECT_EQ(resolved.rest, c.rest);
        }
    }
    // A removed device takes the links that name it along.
    names.removeDevice(volume);
    // The local variable still holds the volume, so the failed lookup comes from the table
    // dropping the names and not from the object having died.
    NameTable::Resolved resolved;
    EXPECT_FALSE(names.resolve(L"\\Device\\Harddisk1\\Partition1", resolved));
}

// ---- a filter layer -----------------------------------------------------------------------------

constexpr uint32_t kFilterWork = 0x222004;    // the test's own request: do everything at once
constexpr uint32_t kControlAnswer = 0x222008; // to the control device

// The filter's control device, with a lock of its own. "\\.\TESTFLTn\Device\000000NN" reaches
// it for the PDO named after it, like a driver's per-disk path.
class ControlDevice : public DeviceLayer {
public:
    explicit ControlDevice(std::wstring pdo) : m_pdo(std::move(pdo)) {}
    std::string layerName() const override { return "control"; }
    // Accepts the bare device name, or a rest that equals this disk's PDO name exactly, case
    // included. Any other rest fails with kErrorFileNotFound, which the opener gets as its error.
    uint32_t create(const std::wstring& rest, const Caller&) override
    {
        return rest.empty() || rest == m_pdo ? kErrorSuccess : kErrorFileNotFound;
    }
    ControlReply dispatch(IoRequest& request) override
    {
        // This lock is taken while the calling filter holds its own, so the order is always filter
        // first, then control device. Sharing one std::mutex between the two would deadlock, as it
        // cannot be locked twice by the same thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (request.code != kControlAnswer)
            return failedReply(kErrorInvalidFunction);
        ++answered;
        return doneReply({0x4F, 0x4B});
    }
    void closed(uint64_t handle) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closedHandles.push_back(handle);
    }
    std::atomic<int> answered{0};
    // Filled under m_mutex but read by the test without it, so read it only while no other thread
    // is closing handles of this device.
    std::vector<uint64_t> closedHandles;

private:
    std::mutex m_mutex;
    std::wstring m_pdo;
};

// A filter for one disk. started() publishes a control device under names that carry the disk
// number, dispatch() passes requests down or does the combined work, and removed() takes the names
// back. The disk number in the names keeps the filters of two drives apart.
class TestFilter : public DeviceLayer {
public:
    explicit TestFilter(DiskStackInfo info) : m_info(std::move(info)) {}
    std::string layerName() const override { return "TESTFLT"; }

    void started(LayerHost& host) override
    {
        // Kept as a plain pointer because dispatch() and removed() need the host long after this
        // call. It also tells removed() whether the layer was ever started.
        m_host = &host;
        std::wstring number = std::to_wstring(m_info.diskNumber);
        m_control = std::make_shared<ControlDevice>(m_info.pdoName);
        host.createDevice(L"\\Device\\TESTFLT" + number, m_control);
        host.createSymbolicLink(L"\\DosDevices\\TESTFLT" + number, L"\\Device\\TESTFLT" + number);
        // From the start routine: its own control device, by name.
        uint32_t error = 0;
        // Opening by name from here works only because the device and its link were both created
        // just above. Zero means the open failed.
        uint64_t self = host.openDevice(L"\\DosDevices\\TESTFLT" + number, kGenericRead, 7, error);
        startedOpen = self != 0;
        // This close also reaches the control device, so closedHandles already has an entry before
        // a test opens anything.
        if (self)
            host.closeDevice(self);
    }
    void removed() override
    {
        // Without a start there are no names to delete and no host to ask.
        if (m_host) {
            std::wstring number = std::to_wstring(m_info.diskNumber);
            m_host->deleteSymbolicLink(L"\\DosDevices\\TESTFLT" + number);
            m_host->deleteDevice(L"\\Device\\TESTFLT" + number);
        }
    }

    ControlReply dispatch(IoRequest& request) override
    {
        // Counted before the code is looked at and before the lock, so requests that are merely
        // passed down count too.
        ++seen;
        // Everything but the test's own code goes down without the lock, so ordinary disk traffic
        // does not wait for a filter that is in the middle of its work.
        if (request.kind != IoKind::Control || request.code != kFilterWork)
            return callLower(request);
        // All of it under the filter's own lock, as a driver serialises its work.
        std::lock_guard<std::mutex> lock(m_mutex);
        IoRequest identify;
        identify.code = kIoctlScsiPassThrough;
        identify.in = identifyRequest();
        identify.outSize = 96 + 512;
        identify.fromLayer = true;
        // Goes to the layer below and not back to the top of the stack, so it does not enter this
        // dispatch() again while the lock is held.
        ControlReply down = callLower(identify);
        // Offset 96 is the first byte of the identify data. The reply is read only if the request
        // succeeded.
        if (!down.ok || getU8(down.out, 96) != 0x40)
            return failedReply(kErrorIoDevice);

        std::wstring number = std::to_wstring(m_info.diskNumber);
        uint32_t error = 0;
        // For disk number 1 this is \Device\Harddisk1\Partition1, opened while the filter's lock
        // is held and its caller's request is still running.
        uint64_t volume = m_host->openDevice(L"\\Device\\Harddisk" + number + L"\\Partition1", kGenericRead, 7, error);
        if (!volume)
            return failedReply(error);
        IoRequest where;
        where.code = kIoctlStorageGetDeviceNumber;
        where.outSize = 12;
        ControlReply place = m_host->sendRequest(volume, where);
        // Closed before the reply is checked, so the failure return below leaves no handle open.
        m_host->closeDevice(volume);
        // The 12 bytes are three 32-bit fields: device type, device number at offset 4 and
        // partition number at offset 8. The volume must report this filter's own disk and
        // partition 1; anything else means the name led to another drive.
        if (!place.ok || getU32(place.out, 4) != m_info.diskNumber || getU32(place.out, 8) != 1)
            return failedReply(kErrorIoDevice);

        // The PDO name starts with a backslash, so it joins on as the rest of the path: with disk
        // number 1 and PDO \Device\0000002C the name is \DosDevices\TESTFLT1\Device\0000002C. The
        // table leaves \Device\0000002C over, and create() compares it with its own PDO.
        uint64_t control = m_host->openDevice(L"\\DosDevices\\TESTFLT" + number + m_info.pdoName, kGenericRead, 7, error);
        if (!control)
            return failedReply(error);
        IoRequest ask;
        ask.code = kControlAnswer;
        ask.outSize = 2;
        ControlReply answer = m_host->sendRequest(control, ask);
        m_host->closeDevice(control);
        // The control device's reply goes back to the program unchanged, so its two bytes prove
        // that every step before it succeeded.
        return answer;
    }

    // Atomic because requests raise it without holding m_mutex.
    std::atomic<int> seen{0};
    std::atomic<bool> startedOpen{false};

private:
    DiskStackInfo m_info;
    LayerHost* m_host = nullptr;
    std::mutex m_mutex;
    std::shared_ptr<ControlDevice> m_control;

public:
    // Valid only after started() has run, as the control device is created there.
    ControlDevice& control() { return *m_control; }
};

class DeviceStackTest : public ::testing::Test {
protected:
    // The sink and the provider are registered before start(), because the stacks of the drives in
    // the description are built during the start. A provider added later would leave those disks
    // without their filter.
    DeviceStackTest() : machine(twoDrives(), nsh::paths::machineDirectory())
    {
        machine.setEventSink([this](const json& e) {
            // The lock covers events that arrive from different threads.
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.push_back(e);
        });
        // Filters above the eSATA disks whose UpperFilters name TESTFLT (every eSATA disk when no
        // UpperFilters were written).
        machine.addStackProvider("test", [this](const DiskStackInfo& info) -> std::vector<std::shared_ptr<DeviceLayer>> {
            if (info.bus != "esata")
                return {};
            // An empty UpperFilters counts as naming the filter. With {"PartMgr"} the list is not
            // empty and lacks TESTFLT, so the disk gets no filter; the restart test relies on
            // this.
            bool named = info.upperFilters.empty()
                || std::find(info.upperFilters.begin(), info.upperFilters.end(), L"TESTFLT") != info.upperFilters.end();
            if (!named)
                return {};
            auto filter = std::make_shared<TestFilter>(info);
            // Keyed by drive name, so a rebuilt stack replaces the entry. The map shares
            // ownership, which lets a test look at a filter after its drive is gone.
            filters[info.drive] = filter;
            return {filter};
        });
        std::string error;
        if (!machine.start(error))
            throw std::runtime_error(error);
    }

    // Returns 0 on failure and drops the error; tests that check the error call machine.open
    // themselves.
    uint64_t open(const std::wstring& path)
    {
        uint32_t error = 0;
        return machine.open(path, kGenericRead | kGenericWrite, 7, Caller{getuid(), getpid()}, error);
    }

    nsh::test::TempRoot root;
    std::mutex eventsMutex;
    std::vector<json> events;
    std::map<std::string, std::shared_ptr<TestFilter>> filters;
    // Declared last so that it is built after the temporary root and destroyed first. Its
    // callbacks use events, eventsMutex and filters, which must outlive it.
    Machine machine;
};

TEST_F(DeviceStackTest, EsataDisksGetTheProvidersLayersAboveTheDiskLayer)
{
    EXPECT_EQ(driveOf(machine, "one")["stack"], json::parse(R"(["TESTFLT", "disk", "port"])"));
    EXPECT_EQ(driveOf(machine, "usb")["stack"], json::parse(R"(["disk", "port"])"));
    ASSERT_TRUE(filters["one"]);
    EXPECT_TRUE(filters["one"]->startedOpen);
    // A program's request to the disk passes the filter; one to its volume does not.
    uint64_t disk = open(L"\\\\.\\PhysicalDrive" + std::to_wstring(driveOf(machine, "one")["diskNumber"].get<int>()));
    ASSERT_NE(disk, 0u);
    // The start may already have sent requests through the filter, so the checks compare with this
    // count and not with zero.
    int before = filters["one"]->seen;
    EXPECT_TRUE(machine.control(disk, kIoctlDiskGetLengthInfo, {}, 8, {}, 0).ok);
    EXPECT_EQ(filters["one"]->seen, before + 1);
    uint64_t volume = open(L"\\\\.\\D:");
    ASSERT_NE(volume, 0u);
    EXPECT_TRUE(machine.control(volume, kIoctlDiskGetLengthInfo, {}, 8, {}, 0).ok);
    EXPECT_EQ(filters["one"]->seen, before + 1);
    // The per-disk path of the control device reaches it for its own PDO only.
    std::wstring pdo = wide(driveOf(machine, "one")["pdoName"]);
    std::wstring number = std::to_wstring(driveOf(machine, "one")["diskNumber"].get<int>());
    uint64_t perDisk = open(L"\\\\.\\TESTFLT" + number + pdo);
    EXPECT_NE(perDisk, 0u);
    // Its close reaches the control device once (a second close of the same handle is nothing),
    // after the close of the start routine's own handle.
    std::vector<uint64_t> closedBefore = filters["one"]->control().closedHandles;
    machine.close(perDisk);
    machine.close(perDisk);
    closedBefore.push_back(perDisk);
    EXPECT_EQ(filters["one"]->control().closedHandles, closedBefore);
    uint32_t error = 0;
    EXPECT_EQ(machine.open(L"\\\\.\\TESTFLT" + number + L"\\Device\\000000FF", kGenericRead, 7, Caller{getuid(), 1}, error), 0u);
    EXPECT_EQ(error, kErrorFileNotFound);
    // Unplugged, the stack goes, and with it the filter's names.
    std::string why;
    ASSERT_TRUE(machine.unplug("one", why));
    EXPECT_EQ(machine.open(L"\\\\.\\TESTFLT" + number, kGenericRead, 7, Caller{getuid(), 1}, error), 0u);
    // The disk handle was opened before the unplug and never closed. It stays usable as a handle,
    // but requests on it fail as not connected.
    EXPECT_EQ(machine.control(disk, kIoctlDiskGetLengthInfo, {}, 8, {}, 0).error, kErrorDeviceNotConnected);
}

TEST_F(DeviceStackTest, AFilterSendsDownAndOpensByNameFromInsideItsRequestOnTwoDrivesAtOnce)
{
    std::wstring one = L"\\\\.\\PhysicalDrive" + std::to_wstring(driveOf(machine, "one")["diskNumber"].get<int>());
    std::wstring two = L"\\\\.\\PhysicalDrive" + std::to_wstring(driveOf(machine, "two")["diskNumber"].get<int>());
    // Runs once per drive on its own thread. If the open fails, the requests on handle 0 do not
    // succeed and the count stays under 50, so the failure shows in the final comparison.
    auto work = [this](std::wstring path) {
        uint64_t disk = open(path);
        int done = 0;
        for (int i = 0; i < 50; ++i) {
            ControlReply reply = machine.control(disk, kFilterWork, {}, 2, {}, 0);
            done += reply.ok && reply.out == std::vector<uint8_t>{0x4F, 0x4B} ? 1 : 0;
        }
        machine.close(disk);
        return done;
    };
    auto first = std::async(std::launch::async, work, one);
    auto second = std::async(std::launch::async, work, two);
    // A deadlock would never end: the test gives up instead of hanging the suite.
    if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready
        || second.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the filters' requests did not end";
        // Returning from the test would not help: the destructor of a future from std::async waits
        // for its thread, so a deadlocked request would hang there. Leaving the process at once
        // avoids that wait.
        std::_Exit(1);
    }
    EXPECT_EQ(first.get(), 50);
    EXPECT_EQ(second.get(), 50);
}

TEST_F(DeviceStackTest, PropertiesAndDeviceKeyValuesLastAndARestartRebuildsTheStack)
{
    std::wstring instance = wide(driveOf(machine, "two")["instanceId"]);
    std::string error;
    ASSERT_TRUE(machine.setDeviceProperty(instance, "FriendlyName", DeviceValue::string(L"Renamed k7"), error));
    // Names a filter other than TESTFLT, so the provider gives this disk no layer when its stack
    // is next built.
    ASSERT_TRUE(machine.setDeviceProperty(instance, "UpperFilters", DeviceValue::multiString({L"PartMgr"}), error));
    ASSERT_TRUE(machine.setDeviceKeyValue(instance, "TELMU_METHOD", DeviceValue::dword(3), error));
    // The PDO name belongs to the machine and can be read but not set.
    EXPECT_FALSE(machine.setDeviceProperty(instance, "PhysicalDeviceObjectName", DeviceValue::string(L"x"), error));

    // The stack takes UpperFilters in at a restart of the device, with its events.
    EXPECT_EQ(driveOf(machine, "two")["stack"].size(), 3u);
    // Drops the events of the start, so the four counted below come from the restart alone.
    events.clear();
    ASSERT_TRUE(machine.restartDevice(instance, error)) << error;
    EXPECT_EQ(driveOf(machine, "two")["stack"], json::parse(R"(["disk", "port"])"));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["type"], kDeviceRemoveComplete); // the volume, then the disk
    EXPECT_EQ(events[1]["type"], kDeviceRemoveComplete);
    EXPECT_EQ(events[2]["type"], kDeviceArrival);
    EXPECT_EQ(events[3]["type"], kDeviceArrival);
    EXPECT_FALSE(machine.restartDevice(L"USB\\NO\\SUCH", error));

    NodeInfo info;
    uint32_t code = 0;
    ASSERT_TRUE(machine.node(instance, info, code));
    EXPECT_EQ(info.friendlyName, L"Renamed k7");

    // A second machine on the same directory, with the same description. It can know the new name,
    // filters and key value only from what the first one saved.
    Machine restarted(twoDrives(), nsh::paths::machineDirectory());
    ASSERT_TRUE(restarted.start(error)) << error;
    // Written as FriendlyName and looked up in lower case: property names ignore case, as do the
    // device key values below.
    auto name = restarted.deviceProperty(instance, "friendlyname");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text, L"Renamed k7");
    auto filtersValue = restarted.deviceProperty(instance, "UpperFilters");
    ASSERT_TRUE(filtersValue);
    EXPECT_EQ(filtersValue->strings, std::vector<std::wstring>{L"PartMgr"});
    auto method = restarted.deviceKeyValue(instance, "telmu_method");
    ASSERT_TRUE(method);
    EXPECT_EQ(method->number, 3u);
    EXPECT_EQ(restarted.deviceProperty(instance, "PhysicalDeviceObjectName")->text, wide(driveOf(machine, "two")["pdoName"]));
    ASSERT_TRUE(restarted.deleteDeviceKeyValue(instance, "TELMU_METHOD", error));
    EXPECT_FALSE(restarted.deviceKeyValue(instance, "TELMU_METHOD"));
}

TEST(DevicePropertiesFileTest, AnUnreadablePropertiesFileStopsTheStartAndIsKept)
{
    nsh::test::TempRoot root;
    auto file = nsh::paths::machineDirectory() / "devices.json";
    // No machine has run in this root yet, so the directory has to be made before the file can be
    // written.
    std::filesystem::create_directories(file.parent_path());
    // The first text is not JSON at all. The second is valid JSON with a number where a string
    // value belongs, so the start must check the content as well as the syntax.
    for (const char* text : {"{not json", R"({"devices": {"X": {"properties": {"FriendlyName": {"type": "sz", "value": 7}}}}})"}) {
        { std::ofstream(file) << text; }
        Machine broken(twoDrives(), nsh::paths::machineDirectory());
        std::string error;
        EXPECT_FALSE(broken.start(error));
        EXPECT_NE(error.find("devices.json"), std::string::npos) << error;
        std::ifstream in(file);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A failed start must not replace the file with an empty or default one, which would lose
        // the user's saved properties.
        EXPECT_EQ(kept, text);
    }
}

// ---- one drive busy, another not held up ----------------------------------------------------------

class DriveIoTest : public ::testing::Test {
protected:
    nsh::test::TempRoot root;
    // A second process (forked before any thread runs) that identifies a drive through the
    // platform layer.
    nsh::test::OtherUserAgent other{getuid(), {[](const std::string& path) {
        // Runs in the other process, where gtest checks would not reach the test, so the outcome
        // is a number: 0 for a good identify, 1 for a failed open, 2 for a failed request, 3 for
        // unexpected data.
        DeviceHandle disk = DeviceHandle::open(std::wstring(path.begin(), path.end()), kGenericRead | kGenericWrite, 7);
        if (!disk.isValid())
            return 1;
        std::vector<uint8_t> in = identifyRequest();
        std::vector<uint8_t> out(96 + 512, 0);
        uint32_t returned = 0;
        if (!disk.control(kIoctlScsiPassThrough, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                          static_cast<uint32_t>(out.size()), &returned))
            return 2;
        return out[96] == 0x40 ? 0 : 3;
    }}};
    // Declared after the second process so that the fork comes before this machine and its
    // threads.
    nsh::test::TestMachine served{twoDrives()};
};

TEST_F(DriveIoTest, ADriveStuckInACommandHoldsUpNoOtherDrive)
{
    Machine& machine = served.machine();
    Fault stuck;
    stuck.drive = "one";
    stuck.kind = FaultKind::Timeout;
    // Ten minutes, far longer than the test should take, so the command ends because the faults
    // are cleared and not because the delay runs out. It applies to one command only.
    stuck.delayMs = 600000;
    stuck.times = 1;
    machine.addFault(stuck);
    uint32_t error = 0;
    uint64_t one = machine.open(wide(driveOf(machine, "one")["diskPath"]), kGenericRead | kGenericWrite, 7,
                                Caller{getuid(), getpid()}, error);
    ASSERT_NE(one, 0u);
    // The request needs its own thread because it does not return until the fault is cleared
    // further down.
    auto blocked = std::async(std::launch::async, [&] {
        return machine.control(one, kIoctlScsiPassThrough, identifyRequest(), 96 + 512, {}, 0);
    });
    // Wait until drive one is inside its command (status reports its firmware busy).
    while (!driveOf(machine, "one")["firmwareState"].value("busy", false))
        std::this_thread::yield();

    // An EXPECT and not an ASSERT: returning here would skip clearFaults(), and the destructor of
    // the blocked future would then wait for the stuck command.
    EXPECT_EQ(other.run(0, driveOf(machine, "two")["diskPath"].get<std::string>()), 0);
    // Shows that drive one was still stuck when drive two had answered, so the two really
    // overlapped.
    EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Clearing the faults ends the delay; the command ends as a time-out does.
    machine.clearFaults();
    ControlReply reply = blocked.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, kErrorSemTimeout);
}

} // namespace
