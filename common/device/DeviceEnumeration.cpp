// Device enumeration and identification over the platform's device tree.
#include "common/device/DeviceEnumeration.h"

#include "common/device/NarrowText.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>

using namespace nsh::device;

// Finds disks, volumes and HID devices by walking the present interfaces of a class and building
// each path from the device's instance id. Two kinds of match are used: by text, where the
// parent's path holds the vendor and product identifiers, and by storage device number, where the
// device is opened and asked. No state is kept between calls, so each call sees the devices
// present at that moment. Failures travel as values: an invalid handle gives the invalid number,
// and a missing device instance gives kNoDevInst, which ends a walk.
DeviceHandle openDevice(std::wstring_view path, uint32_t access, uint32_t shareMode)
{
    return DeviceHandle::open(path, access, shareMode);
}

StorageDeviceNumber storageDeviceNumber(const DeviceHandle& handle)
{
    if (!handle.isValid())
        return StorageDeviceNumber::invalid();
    uint8_t out[12] = {};
    uint32_t returned = 0;
    // The answer is three 4-byte fields: type, device number and partition number. One shorter
    // than 12 bytes counts as a failure, so a half-filled number is never returned.
    if (!handle.control(kIoctlStorageGetDeviceNumber, nullptr, 0, out, sizeof out, &returned) || returned < sizeof out)
        return StorageDeviceNumber::invalid();
    StorageDeviceNumber number;
    std::memcpy(&number.deviceType, out, 4);
    std::memcpy(&number.deviceNumber, out + 4, 4);
    std::memcpy(&number.partitionNumber, out + 8, 4);
    return number;
}

StorageDeviceNumber storageDeviceNumberOfPath(std::wstring_view path)
{
    // A failed open needs no check here, since storageDeviceNumber answers an invalid handle with
    // the invalid number.
    DeviceHandle handle = openDevice(path, kDeviceQueryAccess, kDeviceShareAll);
    return storageDeviceNumber(handle);
}

// The end of the list and an entry that can't be read both give kNoDevInst. That value is 5, not
// zero, so callers must compare with the constant.
DevInst interfaceDevInst(const DeviceInfoSet& set, uint32_t index, std::wstring_view)
{
    DeviceInterface entry;
    if (!set.interfaceAt(index, entry))
        return kNoDevInst;
    return entry.devInst;
}

DevInst parentDevInst(DevInst devInst)
{
    DevInst parent = 0;
    if (!parentDevice(devInst, parent))
        return kNoDevInst;
    return parent;
}

// The path is put together from text, not looked up, so it can also be built for a parent that has
// no interface of the class. For example, the id USB\VID_1234&PID_5678\ABC becomes
// \\?\USB#VID_1234&PID_5678#ABC# followed by the class. Without an instance id the result is
// empty.
std::wstring interfacePathOfDevInst(DevInst devInst, std::wstring_view interfaceClass)
{
    std::wstring id;
    if (!deviceInstanceId(devInst, id))
        return std::wstring();
    for (auto& c : id)
        if (c == L'\\')
            c = L'#';
    return L"\\\\?\\" + id + L"#" + std::wstring(interfaceClass);
}

// For USB\VID_1234&PID_5678\ABC this gives ABC; an id without a backslash comes back whole.
std::wstring lastInstanceIdSegment(DevInst devInst)
{
    std::wstring id;
    if (!deviceInstanceId(devInst, id))
        return std::wstring();
    size_t slash = id.rfind(L'\\');
    return slash == std::wstring::npos ? id : id.substr(slash + 1);
}

// Calls visit(index, devInst) for each present interface of the class, in walk order.
template <typename Visit>
static void walkInterfaces(std::wstring_view interfaceClass, Visit visit)
{
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(interfaceClass);
    if (!set.isValid())
        return;
    for (uint32_t index = 0;; ++index) {
        DevInst devInst = interfaceDevInst(set, index, interfaceClass);
        if (devInst == kNoDevInst)
            return;
        // A visitor that returns false stops the walk early.
        if (!visit(index, devInst))
            return;
    }
}

// The identifiers are looked for in the parent's path, while the path added to the list is the
// device's own. An empty vendor or product matches any device. The search is by substring and
// case-sensitive, so vendor 1234 needs the text VID_1234 exactly as written.
static void pathsByVidPid(std::vector<std::wstring>& paths, std::wstring_view interfaceClass, std::wstring_view vendor,
                          std::wstring_view product)
{
    paths.clear();
    walkInterfaces(interfaceClass, [&](uint32_t, DevInst devInst) {
        std::wstring own = interfacePathOfDevInst(devInst, interfaceClass);
        std::wstring parent = interfacePathOfDevInst(parentDevInst(devInst), interfaceClass);
        bool vendorMatches = vendor.empty() || parent.find(L"VID_" + std::wstring(vendor)) != std::wstring::npos;
        bool productMatches = product.empty() || parent.find(L"PID_" + std::wstring(product)) != std::wstring::npos;
        if (vendorMatches && productMatches)
            paths.push_back(own);
        return true;
    });
}

void diskPathsByVidPid(std::vector<std::wstring>& paths, std::wstring_view vendor, std::wstring_view product)
{
    pathsByVidPid(paths, kDiskInterfaceClass, vendor, product);
}

void hidPathsByVidPid(std::vector<std::wstring>& paths, std::wstring_view vendor, std::wstring_view product)
{
    pathsByVidPid(paths, hidInterfaceClass(), vendor, product);
}

std::vector<std::wstring> diskPathsByVidPid(std::wstring_view vendor, std::wstring_view product)
{
    std::vector<std::wstring> paths;
    diskPathsByVidPid(paths, vendor, product);
    return paths;
}

void volumePathsOfDisk(std::vector<std::wstring>& paths, uint32_t deviceType, uint32_t deviceNumber)
{
    paths.clear();
    walkInterfaces(kVolumeInterfaceClass, [&](uint32_t, DevInst devInst) {
        std::wstring path = interfacePathOfDevInst(devInst, kVolumeInterfaceClass);
        DeviceHandle handle = openDevice(path, kDeviceQueryAccess, kDeviceShareAll);
        StorageDeviceNumber number = storageDeviceNumber(handle);
        handle.close();
        // The partition number is left out of the comparison, so the volumes of all the disk's
        // partitions are collected.
        if (number.deviceType == deviceType && number.deviceNumber == deviceNumber)
            paths.push_back(path);
        return true;
    });
}

std::vector<NumberedPath> numberedVolumePaths()
{
    std::vector<NumberedPath> volumes;
    walkInterfaces(kVolumeInterfaceClass, [&](uint32_t, DevInst devInst) {
        std::wstring path = interfacePathOfDevInst(devInst, kVolumeInterfaceClass);
        DeviceHandle handle = openDevice(path, kDeviceQueryAccess, kDeviceShareAll);
        StorageDeviceNumber number = storageDeviceNumber(handle);
        // A volume that couldn't be opened stays in the list with the invalid number, so callers
        // must check the number before relying on it.
        volumes.push_back({std::move(path), number});
        return true;
    });
    return volumes;
}

std::vector<std::wstring> volumePathsOfDisk(uint32_t deviceType, uint32_t deviceNumber)
{
    std::vector<std::wstring> paths;
    volumePathsOfDisk(paths, deviceType, deviceNumber);
    return paths;
}

void hidPathsByDeviceNumber(std::vector<std::wstring>& paths, uint32_t deviceType, uint32_t deviceNumber)
{
    paths.clear();
    walkInterfaces(hidInterfaceClass(), [&](uint32_t, DevInst devInst) {
        std::wstring path = interfacePathOfDevInst(devInst, hidInterfaceClass());
        StorageDeviceNumber number = storageDeviceNumberOfPath(path);
        if (number.deviceType == deviceType && number.deviceNumber == deviceNumber)
            paths.push_back(path);
        return true;
    });
}

// Paths name the same interface whatever the case of their ASCII letters, as they open.
static bool samePath(std::wstring_view a, std::wstring_view b)
{
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    // The four-iterator form compares lengths too: a path that is only the beginning of the other
    // is not equal to it.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](wchar_t x, wchar_t y) { return upper(x) == upper(y); });
}

// The disk interface the walk lists under DISK_PATH itself. A disk's number is its own among the
// present disks, so this is the interface a walk that asks every disk for its number would find:
// the walk's opens are spared when the path is listed.
static bool listedDisk(const DeviceInfoSet& set, std::wstring_view diskPath, DeviceInterface& found)
{
    // SET must be a walk of the disk class, because the paths are built with that class. FOUND is
    // written only when the result is true.
    DeviceInterface entry;
    for (uint32_t index = 0; set.interfaceAt(index, entry); ++index) {
        if (samePath(interfacePathOfDevInst(entry.devInst, kDiskInterfaceClass), diskPath)) {
            found = entry;
            return true;
        }
    }
    return false;
}

std::wstring parentDiskPath(std::wstring_view diskPath)
{
    // The disk must open and answer its number even when its path turns out to be listed;
    // otherwise the result is empty.
    StorageDeviceNumber wanted = storageDeviceNumberOfPath(diskPath);
    if (!wanted.isValid())
        return std::wstring();
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(kDiskInterfaceClass);
    if (!set.isValid())
        return std::wstring();
    DeviceInterface own;
    // The result is the parent's instance id joined with the disk class. It serves as text to read
    // identifiers from, as parseVidPid does.
    if (listedDisk(set, diskPath, own))
        return interfacePathOfDevInst(parentDevInst(own.devInst), kDiskInterfaceClass);
    DeviceInterface entry;
    // Reached when DISK_PATH is spelled in a way the walk doesn't produce; each disk is then
    // opened and recognised by its number.
    for (uint32_t index = 0; set.interfaceAt(index, entry); ++index) {
        std::wstring path = interfacePathOfDevInst(entry.devInst, kDiskInterfaceClass);
        if (storageDeviceNumberOfPath(path).equals(wanted))
            return interfacePathOfDevInst(parentDevInst(entry.devInst), kDiskInterfaceClass);
    }
    return std::wstring();
}

// END is searched for only after START, and both must be present. In VID_1234&PID_5678#, the text
// between "VID_" and "&" is 1234.
std::wstring textBetween(std::wstring_view text, std::wstring_view start, std::wstring_view end)
{
    size_t from = text.find(start);
    if (from == std::wstring_view::npos)
        return std::wstring();
    from += start.size();
    size_t to = text.find(end, from);
    if (to == std::wstring_view::npos)
        return std::wstring();
    return std::wstring(text.substr(from, to - from));
}

// The standard base-16 conversion of a 32-bit unsigned long: leading blanks, a sign and a "0x"
// prefix are taken, a value beyond 32 bits saturates, a negative one wraps.
uint32_t parseHexNumber(std::wstring_view text)
{
    if (text.empty())
        return 0xFFFFFFFF;
    std::wstring copy(text);
    wchar_t* end = nullptr;
    // A successful conversion leaves errno as it was, so an old ERANGE would otherwise be taken
    // for an overflow of this number.
    errno = 0;
    unsigned long long value = std::wcstoull(copy.c_str(), &end, 16);
    // The whole text must be consumed: "12G" or a trailing blank gives 0xFFFFFFFF, the same value
    // as empty text.
    if (end != copy.c_str() + copy.size())
        return 0xFFFFFFFF;
    if (errno == ERANGE)
        return 0xFFFFFFFF;
    // wcstoull negates in 64 bits, so the sign is read back from the text to recover the magnitude
    // before the 32-bit limit is tested. "-1" converts to 0xFFFFFFFFFFFFFFFF, its magnitude is 1,
    // and the result is 0xFFFFFFFF. Without this step, small negative numbers would look too
    // large.
    size_t first = copy.find_first_not_of(L" \t\n\v\f\r");
    bool negative = first != std::wstring::npos && copy[first] == L'-';
    unsigned long long magnitude = negative ? (0 - value) : value;
    if (magnitude > 0xFFFFFFFFull)
        return 0xFFFFFFFF;
    uint32_t narrowValue = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - narrowValue) : narrowValue;
}

// From USB#VID_1234&PID_5678#ABC the vendor is 0x1234 and the product 0x5678. An identifier that
// is missing comes out as 0xFFFFFFFF, through the empty text textBetween gives.
void parseVidPid(std::wstring_view path, uint32_t& productId, uint32_t& vendorId)
{
    vendorId = parseHexNumber(textBetween(path, L"VID_", L"&"));
    productId = parseHexNumber(textBetween(path, L"PID_", L"#"));
}

void vidPidOfDisk(std::wstring_view diskPath, uint32_t& productId, uint32_t& vendorId)
{
    std::wstring parent = parentDiskPath(diskPath);
    if (parent.empty()) {
        productId = 0xFFFFFFFF;
        vendorId = 0xFFFFFFFF;
        return;
    }
    parseVidPid(parent, productId, vendorId);
}

// The serial is the last segment of the parent's instance id. DISK_PATH must match the spelling
// interfacePathOfDevInst builds, letter case included, unlike in listedDisk.
std::wstring usbSerialOfDisk(const std::string& diskPath)
{
    std::wstring wanted = narrowToWide(diskPath);
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(kDiskInterfaceClass);
    if (!set.isValid())
        return std::wstring();
    std::wstring serial;
    for (uint32_t index = 0;; ++index) {
        DevInst devInst = interfaceDevInst(set, index, kDiskInterfaceClass);
        if (devInst == kNoDevInst)
            break;
        std::wstring own = interfacePathOfDevInst(devInst, kDiskInterfaceClass);
        // Only the wanted disk's parent is looked up: each lookup walks every disk.
        if (own == wanted && !parentDiskPath(own).empty())
            serial = lastInstanceIdSegment(parentDevInst(devInst));
    }
    return serial;
}

void filterDriverPathForDisk(std::wstring_view diskPath, std::wstring& filterPath, std::wstring& friendlyName)
{
    DeviceHandle handle = openDevice(diskPath, kDeviceQueryAccess, kDeviceShareAll);
    if (!handle.isValid())
        return;
    StorageDeviceNumber wanted = storageDeviceNumber(handle);
    // The number is all that is needed from this handle, so it is closed before the walk opens the
    // disks in turn.
    handle.close();
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(kDiskInterfaceClass);
    if (!set.isValid())
        return;
    DeviceInterface own;
    bool listed = listedDisk(set, diskPath, own);
    for (uint32_t index = 0;; ++index) {
        DeviceInterface entry;
        // A listed disk takes a single pass with the entry already found; otherwise every disk is
        // opened until the list ends, and those with another number are skipped.
        if (listed) {
            if (index > 0)
                return;
            entry = own;
        } else {
            if (!set.interfaceAt(index, entry))
                return;
            std::wstring path = interfacePathOfDevInst(entry.devInst, kDiskInterfaceClass);
            DeviceHandle disk = openDevice(path, kDeviceQueryAccess, kDeviceShareAll);
            StorageDeviceNumber number = storageDeviceNumber(disk);
            disk.close();
            if (!wanted.equals(number))
                continue;
        }
        std::wstring instanceId;
        if (!deviceInstanceId(entry.devInst, instanceId))
            return;
        std::wstring pdoName, name;
        // Both properties must be read before either output is written, so the path and the name
        // change together or not at all.
        if (deviceProperty(entry.devInst, DeviceProperty::PhysicalDeviceObjectName, pdoName)
            && deviceProperty(entry.devInst, DeviceProperty::FriendlyName, name)) {
            // The property buffers hold 512 bytes: 255 characters and the terminator.
            friendlyName = name.substr(0, 255);
            // The object name begins with its own backslash: \Device\00000052 gives
            // \\.\TELMUDRV\Device\00000052.
            filterPath = L"\\\\.\\TELMUDRV" + pdoName.substr(0, 255);
        }
    }
}
