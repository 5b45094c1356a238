// Finding the drives among the machine's devices: opening a device by path, storage device
// numbers, walks over the present interfaces of a class, interface-style paths of device
// instances, vendor and product identifiers read out of paths, the USB serial behind a disk, the
// disks, volumes and HID devices that match, and the filter driver's per-disk path. Stateless
// free functions; failures give empty text, empty lists, the invalid number, -1 or untouched
// outputs, never exceptions.
#pragma once

#include "common/device/StorageDeviceNumber.h"
#include "platform/device/DeviceHandle.h"
#include "platform/device/DeviceTree.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using DeviceHandle = nsh::device::DeviceHandle;
using DeviceInfoSet = nsh::device::DeviceInfoSet;
using DevInst = nsh::device::DevInst;

// What the interface walk and the parent lookup give when there is no device instance.
inline constexpr DevInst kNoDevInst = 5;

// An open for a device's own requests asks for all the access the caller may have; every open
// shares the device with the others.
inline constexpr uint32_t kDeviceMaximumAllowed = 0x02000000;
inline constexpr uint32_t kDeviceShareAll = 7;
// An open for queries (a disk's or a volume's number, the letter that goes with it) asks for no
// data access: every user gets such a handle (only the administrators read or write a disk's or a
// volume's data), and it keeps no volume from being locked while it is open.
inline constexpr uint32_t kDeviceQueryAccess = 0;

DeviceHandle openDevice(std::wstring_view path, uint32_t access, uint32_t shareMode);
StorageDeviceNumber storageDeviceNumber(const DeviceHandle& handle);
StorageDeviceNumber storageDeviceNumberOfPath(std::wstring_view path);

DevInst interfaceDevInst(const DeviceInfoSet& set, uint32_t index, std::wstring_view interfaceClass);
DevInst parentDevInst(DevInst devInst);
std::wstring interfacePathOfDevInst(DevInst devInst, std::wstring_view interfaceClass);
std::wstring lastInstanceIdSegment(DevInst devInst);

void diskPathsByVidPid(std::vector<std::wstring>& paths, std::wstring_view vendor, std::wstring_view product);
void hidPathsByVidPid(std::vector<std::wstring>& paths, std::wstring_view vendor, std::wstring_view product);
void volumePathsOfDisk(std::vector<std::wstring>& paths, uint32_t deviceType, uint32_t deviceNumber);
void hidPathsByDeviceNumber(std::vector<std::wstring>& paths, uint32_t deviceType, uint32_t deviceNumber);
// A device path with the storage device number its device answers (the invalid number when it
// could not be opened or asked).
struct NumberedPath {
    std::wstring path;
    StorageDeviceNumber number;
};
// Every present volume interface with its number, in walk order: one walk for the volumes of all
// disks, where volumePathsOfDisk walks them all for one disk.
std::vector<NumberedPath> numberedVolumePaths();
// The list-returning forms that some callers use.
std::vector<std::wstring> diskPathsByVidPid(std::wstring_view vendor, std::wstring_view product);
std::vector<std::wstring> volumePathsOfDisk(uint32_t deviceType, uint32_t deviceNumber);

std::wstring parentDiskPath(std::wstring_view diskPath);
std::wstring textBetween(std::wstring_view text, std::wstring_view start, std::wstring_view end);
uint32_t parseHexNumber(std::wstring_view text);
// Product identifier first, vendor identifier second.
void parseVidPid(std::wstring_view path, uint32_t& productId, uint32_t& vendorId);
void vidPidOfDisk(std::wstring_view diskPath, uint32_t& productId, uint32_t& vendorId);
std::wstring usbSerialOfDisk(const std::string& diskPath);
void filterDriverPathForDisk(std::wstring_view diskPath, std::wstring& filterPath, std::wstring& friendlyName);
