// Stand-in for the USB bridge vendor library of the zephyr drives. It is a client of the machine
// like any program: the bridges are the present USB disks whose bridge answers an ATACB IDENTIFY,
// their drive letter is the first letter whose volume lies on that disk, and ATACBExecute sends
// its command block to the disk as an ATACB pass-through request. Every export takes one lock, so
// calls from several threads run one at a time. ATACBExecute takes its bridge from the last walk
// over the disks while the machine's disk interfaces and drive letters stay the same, so a button
// poll costs one request to its disk, not a walk over every disk and volume: the machine's
// topology stamp tells without a request that nothing changed (while it has none, the two queries
// tell); a letter the last walk did not find walks again.
//
// ATACBExecute's 24-byte command block: bytes 0-3 (little-endian) the operation, 1 for a read of
// the bridge's registers; bytes 4-7 the number of bytes to read; bytes 16-22 the register
// address, sent as bytes 5-11 of the ATACB block (byte 19, the register page, is FFh for the
// front panel's button block).
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceHandle.h"
#include "platform/device/DeviceTree.h"
#include "platform/device/LogicalDrives.h"
#include "platform/device/MachineTopology.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#define JM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace dev = nsh::device;

std::mutex g_lock;

constexpr uint32_t kShareAll = dev::kFileShareRead | dev::kFileShareWrite | dev::kFileShareDelete;
constexpr uint8_t kAtacb = 0xDF;
constexpr uint8_t kAtacbDataIn = 0x10;
constexpr uint8_t kAtacbRegisterRead = 0x01;
constexpr uint32_t kEntryLength = 64;

struct Bridge {
    char letter = 0;
    std::string idText;
    std::wstring diskPath;
};

std::string narrowLower(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        char n = (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
        out += (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    }
    return out;
}

// The SCSI pass-through request of a 12-byte ATACB block with LENGTH bytes from the drive.
struct AtacbRequest {
    uint8_t buffer[96] = {};

    AtacbRequest(const uint8_t (&cdb)[12], uint8_t* data, uint32_t length)
    {
        uint16_t headerLength = dev::spt::kHeaderSize;
        std::memcpy(buffer + dev::spt::kLength, &headerLength, 2);
        buffer[dev::spt::kCdbLength] = 12;
        buffer[dev::spt::kSenseInfoLength] = 32;
        buffer[dev::spt::kDataIn] = length > 0 ? dev::spt::kDataInFlag : dev::spt::kDataOut;
        std::memcpy(buffer + dev::spt::kDataTransferLength, &length, 4);
        uint32_t timeout = 5;
        std::memcpy(buffer + dev::spt::kTimeOutValue, &timeout, 4);
        uint64_t pointer = reinterpret_cast<uintptr_t>(data);
        std::memcpy(buffer + dev::spt::kDataBuffer, &pointer, 8);
        uint32_t senseOffset = 60;
        std::memcpy(buffer + dev::spt::kSenseInfoOffset, &senseOffset, 4);
        std::memcpy(buffer + dev::spt::kCdb, cdb, 12);
    }
    // True when the request went through and the drive moved all LENGTH bytes.
    bool done(bool sent, uint32_t returned, uint32_t length) const
    {
        uint32_t moved = 0;
        std::memcpy(&moved, buffer + dev::spt::kDataTransferLength, 4);
        return sent && returned >= dev::spt::kHeaderSize && buffer[dev::spt::kScsiStatus] == 0 && moved == length;
    }
};

// One ATACB request on an open disk.
bool atacbRequest(const dev::DeviceHandle& handle, const uint8_t (&cdb)[12], uint8_t* data, uint32_t length)
{
    AtacbRequest request(cdb, data, length);
    uint32_t returned = 0;
    bool sent = handle.control(dev::kIoctlScsiPassThroughDirect, request.buffer, dev::spt::kHeaderSize, request.buffer,
                               sizeof request.buffer, &returned);
    return request.done(sent, returned, length);
}

bool deviceNumber(const dev::DeviceHandle& handle, uint32_t& type, uint32_t& number)
{
    uint32_t out[3] = {};
    uint32_t returned = 0;
    if (!handle.control(dev::kIoctlStorageGetDeviceNumber, nullptr, 0, out, sizeof out, &returned) || returned < 8)
        return false;
    type = out[0];
    number = out[1];
    return true;
}

// The bridges of the last walk, and the disk interfaces and drive letters it was made for.
struct Walk {
    std::vector<std::wstring> disks;
    std::vector<std::wstring> roots;
    std::vector<Bridge> bridges;
    // Every USB disk was opened: a disk that could not be asked is asked again by the next walk.
    bool complete = false;
    // The machine's topology stamp from before the disks and letters were asked, when it had one.
    std::optional<dev::TopologyStamp> stamp;
};
Walk g_walk;

// True when the machine's disks and letters are still those of the last walk: its bridges stand.
bool lastWalkStands()
{
    std::optional<dev::TopologyStamp> stamp = dev::topologyStamp();
    if (stamp && stamp == g_walk.stamp)
        return true;
    dev::DeviceInfoSet disks = dev::DeviceInfoSet::presentInterfaces(dev::kDiskInterfaceClass);
    if (!disks.isValid())
        return false;
    std::vector<std::wstring> paths;
    dev::DeviceInterface disk;
    for (size_t i = 0; disks.interfaceAt(i, disk); ++i)
        paths.push_back(disk.path);
    std::vector<std::wstring> roots;
    dev::logicalDriveStrings(roots);
    if (paths != g_walk.disks || roots != g_walk.roots)
        return false;
    g_walk.stamp = stamp;
    return true;
}

// The bridge of DRIVE_LETTER as the last walk found it, when that walk still stands.
bool walkedBridge(char driveLetter, Bridge& bridge)
{
    if (!lastWalkStands())
        return false;
    auto it = std::find_if(g_walk.bridges.begin(), g_walk.bridges.end(),
                           [&](const Bridge& b) { return b.letter != 0 && b.letter == driveLetter; });
    if (it == g_walk.bridges.end())
        return false;
    bridge = *it;
    return true;
}

// The bridges attached now, in the machine's disk order.
bool attachedBridges(std::vector<Bridge>& bridges)
{
    std::optional<dev::TopologyStamp> stamp = dev::topologyStamp();
    dev::DeviceInfoSet disks = dev::DeviceInfoSet::presentInterfaces(dev::kDiskInterfaceClass);
    if (!disks.isValid())
        return false;
    std::vector<std::wstring> roots;
    dev::logicalDriveStrings(roots);
    std::vector<std::wstring> paths;
    bool complete = true;
    dev::DeviceInterface disk;
    for (size_t i = 0; disks.interfaceAt(i, disk); ++i) {
        dev::DevInst parent = 0;
        std::wstring parentId;
        paths.push_back(disk.path);
        if (!dev::parentDevice(disk.devInst, parent) || !dev::deviceInstanceId(parent, parentId))
            continue;
        std::string id = narrowLower(parentId);
        if (id.rfind("usb\\", 0) != 0)
            continue;
        dev::DeviceHandle handle = dev::DeviceHandle::open(disk.path, dev::kGenericRead | dev::kGenericWrite, kShareAll);
        if (!handle.isValid()) {
            complete = false;
            continue;
        }
        uint8_t identify[512] = {};
        const uint8_t cdb[12] = {kAtacb, kAtacbDataIn, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0xA0, 0xEC};
        if (!atacbRequest(handle, cdb, identify, sizeof identify))
            continue;
        uint32_t type = 0, number = 0;
        Bridge bridge;
        bridge.idText = id.substr(0, kEntryLength - 1);
        bridge.diskPath = disk.path;
        if (deviceNumber(handle, type, number)) {
            for (const std::wstring& root : roots) {
                dev::DeviceHandle volume = dev::DeviceHandle::open(L"\\\\.\\" + root.substr(0, 2), 0, kShareAll);
                uint32_t vtype = 0, vnumber = 0;
                if (volume.isValid() && deviceNumber(volume, vtype, vnumber) && vtype == type && vnumber == number) {
                    bridge.letter = static_cast<char>(root[0]);
                    break;
                }
            }
        }
        bridges.push_back(std::move(bridge));
    }
    g_walk = Walk{std::move(paths), std::move(roots), bridges, complete, stamp};
    return true;
}

// The bridges of the last walk while it stands (two questions to the machine), else of a new walk
// (every USB disk opened and asked, every volume's number asked).
bool currentBridges(std::vector<Bridge>& bridges)
{
    if (!g_walk.complete || g_walk.disks.empty() || !lastWalkStands())
        return attachedBridges(bridges);
    bridges = g_walk.bridges;
    return true;
}

int notSupported()
{
    return 0;
}

} // namespace

JM_EXPORT int GetDriveList(unsigned char* buffer, int length)
{
    std::lock_guard lock(g_lock);
    std::vector<Bridge> bridges;
    if (buffer == nullptr || length <= 0 || !currentBridges(bridges))
        return 0;
    int n = 0;
    for (const Bridge& b : bridges) {
        if (n >= length)
            break;
        buffer[n++] = static_cast<unsigned char>(b.letter);
    }
    return n;
}

JM_EXPORT int GetUsbIdList(char* buffer, int count)
{
    std::lock_guard lock(g_lock);
    std::vector<Bridge> bridges;
    if (buffer == nullptr || count <= 0 || !currentBridges(bridges))
        return -2;
    int n = 0;
    for (const Bridge& b : bridges) {
        if (n >= count)
            break;
        char* entry = buffer + static_cast<size_t>(n) * kEntryLength;
        std::memset(entry, 0, kEntryLength);
        std::memcpy(entry, b.idText.data(), std::min<size_t>(b.idText.size(), kEntryLength - 1));
        ++n;
    }
    return n;
}

JM_EXPORT int ATACBExecute(char driveLetter, unsigned char* command, unsigned char* answer, int answerLength, int)
{
    std::lock_guard lock(g_lock);
    if (command == nullptr || answer == nullptr || answerLength <= 0 || answerLength > 512)
        return 0;
    uint32_t operation = 0, length = 0;
    std::memcpy(&operation, command, 4);
    std::memcpy(&length, command + 4, 4);
    if (operation != 1 || length == 0 || length > static_cast<uint32_t>(answerLength))
        return 0;
    Bridge bridge;
    if (!walkedBridge(driveLetter, bridge)) {
        std::vector<Bridge> bridges;
        if (!attachedBridges(bridges))
            return 0;
        auto it = std::find_if(bridges.begin(), bridges.end(),
                               [&](const Bridge& b) { return b.letter != 0 && b.letter == driveLetter; });
        if (it == bridges.end())
            return 0;
        bridge = *it;
    }
    const uint8_t cdb[12] = {kAtacb, kAtacbDataIn, kAtacbRegisterRead, static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length & 0xFF), command[16], command[17], command[18], command[19],
                             command[20], command[21], command[22]};
    std::vector<uint8_t> data(length, 0);
    // The disk is opened for this one request and closed again before the call returns.
    AtacbRequest request(cdb, data.data(), length);
    uint32_t returned = 0;
    bool sent = dev::DeviceHandle::controlOnce(bridge.diskPath, dev::kGenericRead | dev::kGenericWrite, kShareAll,
                                               dev::kIoctlScsiPassThroughDirect, request.buffer, dev::spt::kHeaderSize,
                                               request.buffer, sizeof request.buffer, &returned);
    if (!request.done(sent, returned, length))
        return 0;
    std::memcpy(answer, data.data(), length);
    return 1;
}

// The exports the service resolves but never calls: present, and they report that they did
// nothing.
#define JM_UNUSED_EXPORT(name) \
    JM_EXPORT int name(char, unsigned char*, int) { return notSupported(); }

JM_UNUSED_EXPORT(ATACBExecuteEx)
JM_UNUSED_EXPORT(JMSafeRemove)
JM_UNUSED_EXPORT(JMSafeRemoveEx)
JM_UNUSED_EXPORT(JM335CHWReset)
JM_UNUSED_EXPORT(JM335CHWResetEx)
JM_UNUSED_EXPORT(JM339CHWReset)
JM_UNUSED_EXPORT(JM339CHWResetEx)
JM_UNUSED_EXPORT(JM339BHWReset)
JM_UNUSED_EXPORT(JM339BHWResetEx)

#define JM_CHIP_EXPORTS(suffix) \
    JM_UNUSED_EXPORT(JMGetChipInfo##suffix) \
    JM_UNUSED_EXPORT(JMGetButtonLayout##suffix) \
    JM_UNUSED_EXPORT(JMGetButtonStatus##suffix) \
    JM_UNUSED_EXPORT(JMParallelFlashCommandCode##suffix) \
    JM_UNUSED_EXPORT(JMParallelFlashErase##suffix) \
    JM_UNUSED_EXPORT(JMParallelFlashRead##suffix) \
    JM_UNUSED_EXPORT(JMParallelFlashProgramming##suffix) \
    JM_UNUSED_EXPORT(JMParallelFlahStatus##suffix) \
    JM_UNUSED_EXPORT(JMChange2InRom##suffix) \
    JM_UNUSED_EXPORT(JMGetSATAInfo##suffix) \
    JM_UNUSED_EXPORT(JMATAPassThrough##suffix) \
    JM_UNUSED_EXPORT(JMSMARTReturnStatus##suffix)

#define JM_SERIAL_FLASH_EXPORTS(suffix) \
    JM_UNUSED_EXPORT(JMInquiry##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashRead##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashProgramming##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashStatus##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashChipErase##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashSectorErase##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashReadID##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashVenderWrCMD##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashVenderReadData##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashVenderWriteData##suffix) \
    JM_UNUSED_EXPORT(JMSerialFlashType##suffix)

JM_CHIP_EXPORTS()
JM_CHIP_EXPORTS(Ex)
JM_SERIAL_FLASH_EXPORTS()
JM_SERIAL_FLASH_EXPORTS(Ex)

JM_UNUSED_EXPORT(JM335HDDStandbyTimer)
#ifndef JMUSBDLL_WITHOUT_STANDBY_TIMER_EX
JM_UNUSED_EXPORT(JM335HDDStandbyTimerEx)
#endif
