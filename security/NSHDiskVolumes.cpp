// Volume locking, the rescan script and the disk refresh on the simulated machine's disks.
#include "security/NSHDiskVolumes.h"

#include "common/device/DeviceEnumeration.h"
#include "common/device/DiskFormatter.h"
#include "common/device/DriveControl.h"
#include "common/system/DebugLog.h"
#include "common/system/SystemUtilities.h"
#include "common/system/WindowsVersion.h"
#include "platform/device/ControlCodes.h"
#include "platform/shell/ToolRun.h"

#include <cctype>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kDiskDeviceType = 7;
constexpr const char* kRescanScriptPrefix = "KRVFormat.XXXXXX";
constexpr std::chrono::milliseconds kRescanPause{1000};

bool samePath(std::string a, std::string b)
{
    // Interface paths are matched without regard to case, as the system does.
    for (auto* text : {&a, &b})
        for (auto& c : *text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == b;
}

// The disk with that number is still the expected one (always, when none is expected).
bool isExpectedDisk(int diskNumber, const std::string& expectedDiskPath, const char* caller)
{
    if (diskNumber < 0) {
        logMessage("%s : no disk number\n", caller);
        return false;
    }
    if (expectedDiskPath.empty())
        return true;
    if (samePath(diskPathOfNumber(diskNumber), expectedDiskPath))
        return true;
    logMessage("%s : disk %d is no longer the drive's disk\n", caller, diskNumber);
    return false;
}

} // namespace

NSHDiskPause realDiskPause()
{
    return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

std::string diskPathOfNumber(int diskNumber)
{
    return machineFormatterSystem()->diskPath(diskNumber);
}

bool lockAndDismountDiskVolumes(int diskNumber, const std::string& expectedDiskPath)
{
    if (!isExpectedDisk(diskNumber, expectedDiskPath, "lockAndDismountDiskVolumes"))
        return false;
    for (const auto& path : volumePathsOfDisk(kDiskDeviceType, static_cast<uint32_t>(diskNumber))) {
        // The lock and the dismount take read and write access, which only the system account
        // gets: the user's programs, administrator or not, are refused the open. A volume they
        // cannot open is no busy volume: it is left to the drive's own lock, which dismounts every
        // volume and refuses while one is in use.
        uint32_t error = 0;
        DeviceHandle volume = DeviceHandle::open(path, nsh::device::kGenericRead | nsh::device::kGenericWrite, kDeviceShareAll, &error);
        if (!volume.isValid()) {
            logMessage("lockAndDismountDiskVolumes : a volume of disk %d cannot be opened for its lock (error %u); "
                       "its dismount is left to the drive's lock\n",
                       diskNumber, error);
            return true;
        }
        // The lock makes the dismount safe; the unlock lets the service reach the disk again,
        // while the volume stays dismounted until the system mounts it anew.
        if (!lockVolume(volume) || !dismountVolume(volume) || !unlockVolume(volume)) {
            logMessage("lockAndDismountDiskVolumes : a volume of disk %d is in use\n", diskNumber);
            return false;
        }
    }
    return true;
}

uint32_t diskpartRescan()
{
    std::string path;
    int fd = createTempFileA(kRescanScriptPrefix, &path);
    if (fd < 0) {
        logMessage("diskpartRescan : no script file\n");
        return 0;
    }
    bool written = writeTextToFile(fd, "rescan");
    ::close(fd);
    uint32_t exitCode = 0;
    if (written) {
        nsh::shell::ToolRun run = nsh::shell::runTool(nsh::shell::toolProgram("diskpart"), {"/s", path});
        if (run.started && !run.timedOut && run.exitCode >= 0)
            exitCode = static_cast<uint32_t>(run.exitCode);
        else
            logMessage("diskpartRescan : diskpart did not run to its end\n");
    }
    ::unlink(path.c_str());
    return exitCode;
}

bool refreshDiskByNumber(int diskNumber, const std::string& expectedDiskPath)
{
    if (!isExpectedDisk(diskNumber, expectedDiskPath, "refreshDiskByNumber"))
        return false;
    DeviceHandle disk = openDiskByNumber(diskNumber);
    return disk.isValid() && refreshDiskProperties(disk);
}

bool rescanAndRefreshDisk(int diskNumber, const NSHDiskPause& pause, const std::string& expectedDiskPath)
{
    WindowsVersion version;
    if (WindowsVersion::code() < kRescanVersionCode)
        return false;
    if (pause)
        pause(kRescanPause);
    diskpartRescan();
    if (pause)
        pause(kRescanPause);
    refreshDiskByNumber(diskNumber, expectedDiskPath);
    if (pause)
        pause(kRescanPause);
    return true;
}
