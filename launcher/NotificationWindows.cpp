// Window lookups with their bounded wait, and the copy-data sends to the windowed programs.
#include "launcher/NotificationWindows.h"

#include "common/system/DebugLog.h"
#include "common/system/RequestOrder.h"

#include <cstdio>

namespace nsh::launcher {

namespace {

constexpr int kWindowLookups = 10;
constexpr std::chrono::milliseconds kLookupPause{100};

// Sends to a window that was there a moment ago; one that went or hangs is said, not passed over.
void sendDeviceCode(LauncherSystem& system, const std::string& title, const std::string& deviceId, uint32_t code,
                    std::optional<uint64_t> made = std::nullopt)
{
    const char* failure = nullptr;
    if (!waitForNotificationWindow(system, title))
        failure = "did not appear";
    else if (!system.sendCopyData(title, code, copyDataPayload(deviceId, made), kCopyDataTimeout))
        failure = "did not take it";
    if (failure) {
        logMessage("sendDeviceCode: window \"%s\" %s, code %u not delivered", title.c_str(), failure, code);
        std::fprintf(stderr, "nemro_ea_launcher: window \"%s\" %s, code %u not delivered\n", title.c_str(), failure,
                     code);
    }
}

// The program file with the request on its command line.
std::vector<std::string> startWithRequest(LauncherSystem& system, const char* programFile, const std::string& deviceId,
                                          uint32_t code, std::optional<uint64_t> made = std::nullopt)
{
    std::vector<std::string> argv{(system.moduleFolder() / programFile).string(), kRequestOption,
                                  std::to_string(code), deviceId};
    appendMadeOption(argv, made);
    return argv;
}

// Starts the program with the request on its command line: it carries the request out itself once
// it stands, however long its start takes. The usual wait for its window only learns whether it
// ended at its start, whose status the launcher passes on.
void startHandingOver(LauncherSystem& system, const std::vector<std::string>& argv, const std::string& title)
{
    if (!system.startProgram(argv)) {
        std::fprintf(stderr, "nemro_ea_launcher: %s could not be started; the request is not delivered\n",
                     argv[0].c_str());
        return;
    }
    if (!waitForNotificationWindow(system, title) && !system.startedProgramFailure())
        logMessage("startHandingOver: window \"%s\" not there yet; the program has the request", title.c_str());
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

std::vector<uint8_t> copyDataPayload(const std::string& deviceId, std::optional<uint64_t> made)
{
    std::vector<uint8_t> bytes(deviceId.begin(), deviceId.end());
    bytes.push_back(0);
    appendMadeTime(bytes, made);
    return bytes;
}

void sendToMainWindow(LauncherSystem& system, const std::string& deviceId, uint32_t code)
{
    const uint64_t made = system.monotonicNow();
    if (system.notificationWindowExists(kMainWindowTitle)) {
        system.postCommand(kMainWindowTitle, kCommandShowMainWindow);
        sendDeviceCode(system, kMainWindowTitle, deviceId, code, made);
        return;
    }
    startHandingOver(system, startWithRequest(system, kMainProgramFile, deviceId, code, made), kMainWindowTitle);
}

void sendLockUnlockToStatusItem(LauncherSystem& system, const std::string& deviceId)
{
    if (system.notificationWindowExists(kStatusItemWindowTitle)) {
        sendDeviceCode(system, kStatusItemWindowTitle, deviceId, kCopyDataLockUnlock);
        return;
    }
    startHandingOver(system, startWithRequest(system, kStatusItemProgramFile, deviceId, kCopyDataLockUnlock),
                     kStatusItemWindowTitle);
}

} // namespace nsh::launcher
