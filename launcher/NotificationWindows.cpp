// Window lookups with their bounded wait, and the copy-data sends to the windowed programs.
#include "launcher/NotificationWindows.h"

#include "common/system/DebugLog.h"

namespace nsh::launcher {

namespace {

constexpr int kWindowLookups = 10;
constexpr std::chrono::milliseconds kLookupPause{100};

void sendDeviceCode(LauncherSystem& system, const std::string& title, const std::string& deviceId, uint32_t code)
{
    if (!waitForNotificationWindow(system, title)) {
        logMessage("sendDeviceCode: window \"%s\" did not appear, code %u not delivered", title.c_str(), code);
        return;
    }
    if (!system.sendCopyData(title, code, copyDataPayload(deviceId), kCopyDataTimeout))
        logMessage("sendDeviceCode: window \"%s\" did not take code %u", title.c_str(), code);
}

} // namespace

bool waitForNotificationWindow(LauncherSystem& system, const std::string& title)
{
    for (int attempt = 0; attempt < kWindowLookups; ++attempt) {
        if (system.notificationWindowExists(title))
            return true;
        // A program that ended at its start shows no window.
        if (system.startedProgramFailure())
            return false;
        system.pause(kLookupPause);
    }
    return false;
}

std::vector<uint8_t> copyDataPayload(const std::string& deviceId)
{
    std::vector<uint8_t> bytes(deviceId.begin(), deviceId.end());
    bytes.push_back(0);
    return bytes;
}

void sendToMainWindow(LauncherSystem& system, const std::string& deviceId, uint32_t code)
{
    if (system.notificationWindowExists(kMainWindowTitle))
        system.postCommand(kMainWindowTitle, kCommandShowMainWindow);
    else
        system.startProgram({(system.moduleFolder() / kMainProgramFile).string()});
    sendDeviceCode(system, kMainWindowTitle, deviceId, code);
}

void sendLockUnlockToStatusItem(LauncherSystem& system, const std::string& deviceId)
{
    if (!system.notificationWindowExists(kStatusItemWindowTitle))
        system.startProgram({(system.moduleFolder() / kStatusItemProgramFile).string()});
    sendDeviceCode(system, kStatusItemWindowTitle, deviceId, kCopyDataLockUnlock);
}

} // namespace nsh::launcher
