// The information panel's figures and texts.
#include "panels/NSHInfoPanelRules.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHText.h"
#include "common/bus/MessageVocabulary.h"
#include "common/device/DeviceEnumeration.h"
#include "common/device/DriveControl.h"
#include "common/system/SystemUtilities.h"
#include "platform/device/LogicalDrives.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace v = vocabulary;

namespace {

// The storage device type of disks.
constexpr uint32_t kFileDeviceDisk = 7;

// Guards g_reader, which workers read while another thread may replace it; both functions below
// take it before touching the reader.
std::mutex g_readerMutex;
NSHFreeBytesReader g_reader;

std::string byteSize(uint64_t size, int base, int firstUnitWithDecimals)
{
    return wideToUtf8(formatByteSize(size, base, firstUnitWithDecimals, true));
}

} // namespace

std::string diskSizeText(uint64_t size)
{
    // Decimals would begin at unit 8, counting bytes as 0. A 64-bit size ends in exabytes, unit 6,
    // so this text shows whole numbers.
    return byteSize(size, 1000, 8) + " *";
}

std::string formattedCapacityText(uint64_t size)
{
    return byteSize(size, 1024, 2);
}

NSHVolumeTexts volumeTexts(uint64_t size, uint64_t freeBytes)
{
    // Zero is also what freeBytesOfDisk returns for a negative disk number or when the first
    // volume cannot be opened, so "N/A" covers a full disk and an unread one alike.
    if (freeBytes == 0)
        return {"N/A", "N/A"};
    // The values are unsigned, so a plain subtraction would wrap: size 1000 with 1200 free gives 0
    // here, not a huge number.
    uint64_t used = size > freeBytes ? size - freeBytes : 0;
    return {byteSize(freeBytes, 1024, 2), byteSize(used, 1024, 2)};
}

uint64_t freeBytesOfDisk(int32_t diskNumber)
{
    // A negative number would become a large disk number in the cast below.
    if (diskNumber < 0)
        return 0;
    uint64_t sum = 0;
    for (const std::wstring& path : volumePathsOfDisk(kFileDeviceDisk, static_cast<uint32_t>(diskNumber))) {
        DeviceHandle volume = openDevice(path, kDeviceQueryAccess, kDeviceShareAll);
        // What was summed before stays: if the second of three volumes fails to open, the first
        // one's free bytes are returned.
        if (!volume.isValid())
            break;
        // The letter is looked up through the open handle; the free space query then goes by root
        // path, so the handle can be closed first.
        std::wstring letter = driveLettersOfDisk(volume);
        volume.close();
        uint64_t freeBytes = 0;
        uint64_t totalBytes = 0;
        if (!letter.empty() && nsh::device::diskFreeSpace(driveRootPath(letter), freeBytes, totalBytes))
            sum += freeBytes;
    }
    return sum;
}

void setFreeBytesReader(NSHFreeBytesReader reader)
{
    std::lock_guard<std::mutex> lock(g_readerMutex);
    g_reader = std::move(reader);
}

uint64_t readFreeBytesOfDisk(int32_t diskNumber)
{
    NSHFreeBytesReader reader;
    {
        // The reader is copied under the lock and called after its release, so a slow disk read
        // does not block setFreeBytesReader, and a replacement does not disturb a call in
        // progress.
        std::lock_guard<std::mutex> lock(g_readerMutex);
        reader = g_reader;
    }
    return reader ? reader(diskNumber) : freeBytesOfDisk(diskNumber);
}

bool isGenericModel(const std::string& model)
{
    static const char* const kGeneric[] = {"USB2.0",         "HIDDevice",      "USB3.0",        "V'5140 USB 3.0",
                                           "V'5150 USB 3.0", "V'5141 USB 2.0", "V'5151 USB 2.0"};
    return std::any_of(std::begin(kGeneric), std::end(kGeneric), [&](const char* m) { return model == m; });
}

std::string serialForDisplay(const std::string& serial)
{
    std::string shown = serial;
    shown.erase(std::remove(shown.begin(), shown.end(), '&'), shown.end());
    return shown;
}

std::string connectionForDisplay(const std::string& connection)
{
    std::string shown = connection;
    // toupper is undefined for negative values, which bytes above 127 can be as plain char, hence
    // the cast to unsigned char.
    for (char& c : shown)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return shown;
}

bool hasEncryptionBox(const NSHDevice& device)
{
    return device.hasFeature(v::kLockFeatures) && device.hasFeature(v::kUserFeatures) &&
           device.hasFeature(v::kIdentificationFeatures);
}

std::string lockStateText(bool locked)
{
    return translateText(locked ? "Locked" : "Unlocked");
}

NSHEncryptionTexts encryptionTexts(bool encryptionEnabled, bool locked)
{
    // The locked argument counts only while encryption is enabled; otherwise the state reads
    // "Disabled" and its flag is false.
    if (encryptionEnabled)
        return {translateText("Capable and enabled"), lockStateText(locked), true};
    return {translateText("Capable but disabled"), translateText("Disabled"), false};
}
