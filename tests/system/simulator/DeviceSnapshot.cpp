// Every disk's path, number, identifiers, serial, filter path, volumes and their letters.
#include "DeviceSnapshot.h"

#include "common/device/DriveControl.h"

#include <cwctype>

// Keeps one char per wide character, so only ASCII text comes through unchanged; dump() throws on
// bytes that are not valid UTF-8.
static std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Arrays keep enumeration order and JSON equality depends on it, so two processes match only if
// they list disks, volumes and letters alike.
nlohmann::json deviceSnapshot()
{
    nlohmann::json disks = nlohmann::json::array();
    for (const auto& path : diskPathsByVidPid(L"", L"")) {
        StorageDeviceNumber number = storageDeviceNumberOfPath(path);
        // The upper-case copy is opened below to show that the path's case does not change which
        // device it reaches.
        std::wstring upper = path;
        for (auto& c : upper)
            c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        // The lookup's result is not checked, so a disk without these identifiers is still listed;
        // the scenario test expects 0xFFFFFFFF for such a disk.
        uint32_t product = 0, vendor = 0;
        vidPidOfDisk(path, product, vendor);
        std::wstring filter, friendly;
        filterDriverPathForDisk(path, filter, friendly);
        nlohmann::json volumes = nlohmann::json::array();
        for (const auto& volume : volumePathsOfDisk(7, number.deviceNumber)) {
            // Opening each volume by itself ties a letter to that volume: usb3's second one gives
            // "I".
            DeviceHandle handle = openDevice(volume, kDeviceMaximumAllowed, kDeviceShareAll);
            volumes.push_back({{"path", narrow(volume)}, {"letter", narrow(driveLettersOfDisk(handle))}});
        }
        disks.push_back({{"path", narrow(path)},
                         {"number", {number.deviceType, number.deviceNumber, number.partitionNumber}},
                         {"upperCaseReopens", storageDeviceNumberOfPath(upper).equals(number)},
                         {"product", product},
                         {"vendor", vendor},
                         {"serial", narrow(usbSerialOfDisk(narrow(path)))},
                         {"parent", narrow(parentDiskPath(path))},
                         {"filter", narrow(filter)},
                         {"friendlyName", narrow(friendly)},
                         {"volumes", volumes}});
    }
    nlohmann::json letters = nlohmann::json::array();
    for (const auto& letter : listDriveLetters())
        letters.push_back(narrow(letter));
    return {{"disks", disks}, {"letters", letters}};
}
