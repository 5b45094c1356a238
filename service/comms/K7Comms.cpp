// createCommsDevice and diskNumberOfDevicePath on the common library's device access.
#include "service/comms/K7Comms.h"

#include "common/device/DeviceEnumeration.h"
#include "common/system/DebugLog.h"
#include "platform/text/Utf8.h"

#include <new>

// Widens a UTF-8 device path and hands it to the device layer, either to find the filter driver
// path that a comms object is built on or to ask the disk for its number. The two routines share
// no state.
std::unique_ptr<calsemi::CommsCapableDevice> createCommsDevice(const std::string& devicePath)
{
    std::wstring filterPath, friendlyName;
    filterDriverPathForDisk(nsh::text::fromUtf8Lenient(devicePath), filterPath, friendlyName);
    // Only logged: the object is still built, so a non-null result does not prove that the disk
    // can be reached.
    if (filterPath.size() > calsemi::CommsCapableDeviceWinImpl::kFilterPathCharacters)
        logMessage("createCommsDevice: the filter path is longer than %zu characters; the disk is not reached\n",
                   calsemi::CommsCapableDeviceWinImpl::kFilterPathCharacters);
    return std::unique_ptr<calsemi::CommsCapableDevice>(
        new (std::nothrow) calsemi::CommsCapableDeviceWinImpl(std::move(filterPath), std::move(friendlyName)));
}

int diskNumberOfDevicePath(const std::string& devicePath)
{
    DeviceHandle handle = openDevice(nsh::text::fromUtf8Lenient(devicePath), kDeviceQueryAccess, kDeviceShareAll);
    if (!handle.isValid())
        return -1;
    StorageDeviceNumber number = storageDeviceNumber(handle);
    handle.close();
    // The marker is tested before the cast, so it cannot pass for a disk number.
    if (number.deviceNumber == StorageDeviceNumber::kInvalidField)
        return -1;
    return int(number.deviceNumber);
}
