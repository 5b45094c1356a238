// Drive and volume control requests and drive letters.
#include "common/device/DriveControl.h"

#include "common/device/NarrowText.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/LogicalDrives.h"

#include <cstring>

using namespace nsh::device;

// Sends control requests to disks and volumes through handles the caller has opened, and finds
// devices by the numbers they report. request() covers the codes that need neither input nor
// output. The lookups share one pattern: walk the present interfaces or the drive letters, read
// each candidate's StorageDeviceNumber, and return or collect what matches. Letters come from
// listDriveLetters, so its order decides which of several matching drives wins. The functions
// ending in A serve callers that work with narrow text.
static bool request(const DeviceHandle& handle, uint32_t code)
{
    return handle.control(code, nullptr, 0, nullptr, 0);
}

bool lockVolume(const DeviceHandle& volume)
{
    return request(volume, kFsctlLockVolume);
}

bool unlockVolume(const DeviceHandle& volume)
{
    return request(volume, kFsctlUnlockVolume);
}

bool dismountVolume(const DeviceHandle& volume)
{
    return request(volume, kFsctlDismountVolume);
}

bool offlineVolume(const DeviceHandle& volume)
{
    return request(volume, kIoctlVolumeOffline);
}

bool ejectMedia(const DeviceHandle& handle)
{
    // The input byte is the prevent flag, so 0 lifts the block on removal.
    const uint8_t allowRemoval = 0;
    if (!handle.control(kIoctlStorageMediaRemoval, &allowRemoval, 1, nullptr, 0))
        return false;
    return request(handle, kIoctlStorageEjectMedia);
}

uint64_t diskLength(const DeviceHandle& disk)
{
    uint8_t out[8] = {};
    uint32_t returned = 0;
    // A reply shorter than 8 bytes counts as a failure, since the missing bytes would stay zero
    // and give a wrong length.
    if (!disk.control(kIoctlDiskGetLengthInfo, nullptr, 0, out, sizeof out, &returned) || returned < sizeof out)
        return 0;
    uint64_t length = 0;
    // Copying the bytes avoids reading a uint64_t through a byte array that may not be aligned for
    // one.
    std::memcpy(&length, out, sizeof length);
    return length;
}

bool refreshDiskProperties(const DeviceHandle& disk)
{
    bool updated = request(disk, kIoctlDiskUpdateProperties);
    // Room for four partition entries, as the layout of an MBR disk has.
    std::vector<uint8_t> layout(136, 0);
    // The layout is read even when the update failed, because the two results are joined only at
    // the end. Its entries are discarded; just the success counts.
    bool read = disk.control(kIoctlDiskGetDriveLayout, nullptr, 0, layout.data(), static_cast<uint32_t>(layout.size()));
    return updated && read;
}

DeviceHandle openDiskByNumber(int deviceNumber)
{
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(kDiskInterfaceClass);
    if (!set.isValid())
        return DeviceHandle();
    for (uint32_t index = 0;; ++index) {
        DevInst devInst = interfaceDevInst(set, index, kDiskInterfaceClass);
        if (devInst == kNoDevInst)
            return DeviceHandle();
        std::wstring path = interfacePathOfDevInst(devInst, kDiskInterfaceClass);
        // Only the device number is compared, and a path is opened with maximum access only once
        // it has matched. The first match ends the search, even when opening it fails.
        if (storageDeviceNumberOfPath(path).deviceNumber == static_cast<uint32_t>(deviceNumber))
            return openDevice(path, kDeviceMaximumAllowed, kDeviceShareAll);
    }
}

void listDriveLetters(std::vector<std::wstring>& letters)
{
    std::vector<std::wstring> roots;
    if (!logicalDriveStrings(roots))
        return;
    std::vector<std::wstring> found;
    // "C:\" becomes "C"; a root without a colon is kept whole, because find then returns npos.
    for (const auto& root : roots)
        found.push_back(root.substr(0, root.find(L':')));
    // "A" moves only when it comes first and other drives follow: A, C, D becomes C, D, A. Working
    // on a local list leaves entries already in the caller's list in their places.
    if (found.size() > 1 && found.front() == L"A") {
        found.erase(found.begin());
        found.push_back(L"A");
    }
    letters.insert(letters.end(), found.begin(), found.end());
}

std::vector<std::wstring> listDriveLetters()
{
    std::vector<std::wstring> letters;
    listDriveLetters(letters);
    return letters;
}

std::wstring driveLettersOfDisk(const DeviceHandle& volume)
{
    StorageDeviceNumber wanted = storageDeviceNumber(volume);
    // Without a valid number nothing could match, so no drive is opened in vain.
    if (!wanted.isValid())
        return std::wstring();
    for (const auto& letter : listDriveLetters()) {
        DeviceHandle handle = openDevice(volumeDevicePath(letter), kDeviceQueryAccess, kDeviceShareAll);
        if (!handle.isValid())
            continue;
        StorageDeviceNumber number = storageDeviceNumber(handle);
        // The partition is part of the comparison, which keeps volumes of one disk apart: for type
        // 7, disk 1, partition 2, a drive reporting 7/1/1 is passed over and one reporting 7/1/2
        // gives its letter.
        if (number.equals(wanted))
            return letter;
    }
    return std::wstring();
}

std::vector<NumberedPath> numberedDriveLetters()
{
    std::vector<NumberedPath> letters;
    for (auto& letter : listDriveLetters()) {
        DeviceHandle handle = openDevice(volumeDevicePath(letter), kDeviceQueryAccess, kDeviceShareAll);
        // A drive that cannot be opened stays in the list with the invalid number, which equals()
        // never matches.
        StorageDeviceNumber number = handle.isValid() ? storageDeviceNumber(handle) : StorageDeviceNumber::invalid();
        // The letter is moved out last, since building the path above still needs it.
        letters.push_back({std::move(letter), number});
    }
    return letters;
}

bool isRemovableOrFixedDrive(std::wstring_view rootPath)
{
    DriveType type = driveType(rootPath);
    return type == DriveType::Removable || type == DriveType::Fixed;
}

std::wstring volumeLabelBackupName(std::wstring_view rootPath)
{
    VolumeInformation info;
    // An empty result stands for a failed query as well as for a volume without a label.
    if (!volumeInformation(rootPath, info))
        return std::wstring();
    // The label buffer holds 50 characters with its terminator.
    return info.label.substr(0, 49);
}

std::wstring driveRootPath(std::wstring_view letter)
{
    return std::wstring(letter) + L":\\";
}

std::wstring volumeDevicePath(std::wstring_view letter)
{
    // "C" gives "\\.\C:". Without a trailing backslash the name means the volume itself; with one
    // it would mean the root directory.
    return L"\\\\.\\" + std::wstring(letter) + L":";
}

DeviceHandle openDeviceA(std::string_view path, uint32_t access, uint32_t shareMode)
{
    return DeviceHandle::open(narrowToWide(path), access, shareMode);
}

StorageDeviceNumber storageDeviceNumberA(const DeviceHandle& handle)
{
    return storageDeviceNumber(handle);
}

std::string volumeDevicePathA(std::string_view letter)
{
    return "\\\\.\\" + std::string(letter) + ":";
}

void listDriveLettersA(std::vector<std::string>& letters)
{
    for (const auto& letter : listDriveLetters())
        letters.push_back(wideToNarrow(letter));
}

std::string driveLetterOfVolumeA(const DeviceHandle& volume)
{
    StorageDeviceNumber wanted = storageDeviceNumberA(volume);
    if (!wanted.isValid())
        return std::string();
    std::vector<std::string> letters;
    listDriveLettersA(letters);
    for (const auto& letter : letters) {
        DeviceHandle handle = openDeviceA(volumeDevicePathA(letter), kDeviceQueryAccess, kFileShareRead | kFileShareWrite);
        if (storageDeviceNumberA(handle).equals(wanted))
            return letter;
    }
    return std::string();
}

void volumePathsOfDiskA(std::vector<std::string>& paths, uint32_t deviceType, uint32_t deviceNumber)
{
    // Cleared before the first early return, so a failed enumeration leaves an empty list and no
    // paths from an earlier call.
    paths.clear();
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(kVolumeInterfaceClass);
    if (!set.isValid())
        return;
    for (uint32_t index = 0;; ++index) {
        DevInst devInst = interfaceDevInst(set, index, kVolumeInterfaceClass);
        if (devInst == kNoDevInst)
            return;
        std::string path = interfacePathOfDevInstA(devInst, kVolumeInterfaceClass);
        DeviceHandle handle = openDeviceA(path, kDeviceQueryAccess, kFileShareRead | kFileShareWrite);
        StorageDeviceNumber number = storageDeviceNumberA(handle);
        // The partition number is not compared, so a disk with partitions 1 and 2 yields the paths
        // of both volumes.
        if (number.deviceType == deviceType && number.deviceNumber == deviceNumber)
            paths.push_back(path);
    }
}

std::string interfacePathOfDevInstA(DevInst devInst, std::wstring_view interfaceClass)
{
    return wideToNarrow(interfacePathOfDevInst(devInst, interfaceClass));
}
