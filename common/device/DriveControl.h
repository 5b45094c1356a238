// Thin wrappers around the storage and file-system control requests sent to disks and volumes,
// and the drive-letter operations that tie a volume to its letter, root path and label. Each
// control wrapper takes an open handle (from openDevice), sends one request and returns its
// success; the caller opens and closes the handle. The narrow twins serve the formatting code.
#pragma once

#include "common/device/DeviceEnumeration.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

bool lockVolume(const DeviceHandle& volume);
bool unlockVolume(const DeviceHandle& volume);
bool dismountVolume(const DeviceHandle& volume);
bool offlineVolume(const DeviceHandle& volume);
// The name some callers use for offlineVolume.
inline bool takeVolumeOffline(const DeviceHandle& volume) { return offlineVolume(volume); }
// Allows media removal, then ejects; false (and no eject) when the first request fails.
bool ejectMedia(const DeviceHandle& handle);
// The disk's length in bytes; 0 when the request fails.
uint64_t diskLength(const DeviceHandle& disk);
// Update-properties, then reading the drive layout into a 136-byte buffer; both must succeed.
bool refreshDiskProperties(const DeviceHandle& disk);

// The first present disk whose device number is that number, opened with maximum access and
// full sharing; the invalid handle when there is none or it cannot be opened.
DeviceHandle openDiskByNumber(int deviceNumber);
// Appends the letters of the logical drives, "A" moved to the end.
void listDriveLetters(std::vector<std::wstring>& letters);
std::vector<std::wstring> listDriveLetters();
// The letter whose volume has the same number as the handle (type, number and partition).
std::wstring driveLettersOfDisk(const DeviceHandle& volume);
// Every drive letter (in listDriveLetters' order) with the number of its volume: one pass for
// all the volumes whose letters driveLettersOfDisk would look for one at a time.
std::vector<NumberedPath> numberedDriveLetters();
bool isRemovableOrFixedDrive(std::wstring_view rootPath);
std::wstring volumeLabelBackupName(std::wstring_view rootPath);
std::wstring driveRootPath(std::wstring_view letter);
std::wstring volumeDevicePath(std::wstring_view letter);

DeviceHandle openDeviceA(std::string_view path, uint32_t access, uint32_t shareMode);
StorageDeviceNumber storageDeviceNumberA(const DeviceHandle& handle);
std::string volumeDevicePathA(std::string_view letter);
void listDriveLettersA(std::vector<std::string>& letters);
std::string driveLetterOfVolumeA(const DeviceHandle& volume);
void volumePathsOfDiskA(std::vector<std::string>& paths, uint32_t deviceType, uint32_t deviceNumber);
std::string interfacePathOfDevInstA(DevInst devInst, std::wstring_view interfaceClass);
