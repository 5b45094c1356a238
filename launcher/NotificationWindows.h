// The launcher's build of the senders to the windowed programs' notification windows.
#pragma once

#include "launcher/LauncherSystem.h"

#include <chrono>
#include <optional>
#include <string>

namespace nsh::launcher {

inline constexpr const char* kMainWindowTitle = "Nemro Storage Hub";
inline constexpr const char* kStatusItemWindowTitle = "Nemro Storage Hub Status Item";
inline constexpr const char* kMainProgramFile = "NemroStorageHub";
inline constexpr const char* kStatusItemProgramFile = "NemroStorageHubStatusItem";
// The option by which a program started for a request receives it: "--request CODE DEVICE-ID".
inline constexpr const char* kRequestOption = "--request";

inline constexpr uint32_t kCommandShowMainWindow = 103;
inline constexpr uint32_t kCopyDataLockUnlock = 1;
inline constexpr uint32_t kCopyDataShowInfo = 104;
inline constexpr uint32_t kCopyDataShowShortcuts = 105;
inline constexpr uint32_t kCopyDataShowEncryption = 106;
inline constexpr uint32_t kCopyDataShowEcoManagement = 107;

// How long a receiver may take to handle a WM_COPYDATA before the launcher gives up on it.
inline constexpr std::chrono::milliseconds kCopyDataTimeout{5000};

// Up to ten lookups, pausing 100 ms after each miss; true when the window was found.
bool waitForNotificationWindow(LauncherSystem& system, const std::string& title);

// The device identifier as WM_COPYDATA carries it: the bytes and their terminating zero; with a
// making time, its decimal digits and a zero after them.
std::vector<uint8_t> copyDataPayload(const std::string& deviceId, std::optional<uint64_t> made = std::nullopt);

// Raises the main program's window and sends it the code with the device identifier; when it has
// none, starts the main program with the code and the identifier on its command line. Either way
// the request carries the time it was made here ("--made" on the command line), by which the main
// program serves the requests of several senders in the order they were made.
void sendToMainWindow(LauncherSystem& system, const std::string& deviceId, uint32_t code);

// Sends the status item's window code 1 with the device identifier; when it has none, starts the
// status item with the code and the identifier on its command line.
void sendLockUnlockToStatusItem(LauncherSystem& system, const std::string& deviceId);

} // namespace nsh::launcher
