// What the launcher needs of the machine it runs on: text in the ANSI code page, the other
// programs' notification windows, program start, the disks and volumes, the console user. The
// launcher's own logic calls only this interface, so its tests can stand a fake machine in for it.
#pragma once

#include "common/system/RequestOrder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::launcher {

// An open volume; closing is the destructor.
class VolumeControl {
public:
    virtual ~VolumeControl() = default;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    virtual bool dismount() = 0;
    // Allows media removal, then ejects; true only when both succeeded.
    virtual bool ejectMedia() = 0;
    virtual bool takeOffline() = 0;
};

// One volume of a disk: its interface path, its drive letter (one letter, empty when it has
// none) and the folder that stands for its root.
struct VolumeInfo {
    std::string path;
    std::string letter;
    std::filesystem::path rootFolder;
};

enum class DriveKind { Unknown, Removable, Fixed, Remote, CdRom, RamDisk };

// One logical drive, in the system's order.
struct LogicalDrive {
    std::string letter; // one letter, no colon
    DriveKind kind = DriveKind::Unknown;
    std::wstring label; // empty when the volume has none or cannot be asked
};

// The logged-on console user, handed to the backup application's library.
struct ConsoleUser {
    uint32_t uid = 0;
    uint32_t sessionId = 0;
};

class LauncherSystem {
public:
    virtual ~LauncherSystem() = default;

    // The system's ANSI code page; nothing when a character has no form on the other side.
    virtual std::optional<std::wstring> ansiToWide(std::string_view text) = 0;
    virtual std::optional<std::string> wideToAnsi(std::wstring_view text) = 0;

    // The folder of the launcher's own executable, where its sibling programs and the backup
    // application's library are installed.
    virtual std::filesystem::path moduleFolder() = 0;

    // The notification window (class "NMNotificationWindowClass") of the given title.
    virtual bool notificationWindowExists(const std::string& title) = 0;
    virtual bool postCommand(const std::string& title, uint32_t code) = 0;
    // Sends WM_COPYDATA with the code and bytes; gives up after the time-out so a hung
    // receiver cannot hold the launcher.
    virtual bool sendCopyData(const std::string& title, uint32_t code, const std::vector<uint8_t>& bytes,
                              std::chrono::milliseconds timeout) = 0;
    // The pause between two lookups of a window that is not there yet.
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // The machine's monotonic clock in nanoseconds, the making time of a request to the main
    // program (common/system/RequestOrder.h).
    virtual uint64_t monotonicNow() { return requestMadeNow(); }

    // Starts a program detached, as the launcher's user, without waiting for it; never through
    // a shell. argv[0] is the program's full path.
    virtual bool startProgram(const std::vector<std::string>& argv) = 0;
    // The exit status of the program startProgram started last, once it has ended with a failure
    // (a program that could not have its folders); nothing while it runs or when it ended well.
    virtual std::optional<int> startedProgramFailure() { return std::nullopt; }
    // Opens a program, document or folder with its associated program.
    virtual bool openDocument(const std::filesystem::path& target) = 0;

    // The disk numbers of every present disk, in enumeration order.
    virtual std::vector<int> diskNumbers() = 0;
    virtual std::vector<VolumeInfo> volumesOfDisk(int diskNumber) = 0;
    // Opens a volume for control; null when it cannot be opened.
    virtual std::unique_ptr<VolumeControl> openVolume(const std::string& path) = 0;
    virtual std::vector<LogicalDrive> logicalDrives() = 0;

    virtual std::optional<ConsoleUser> consoleUser() = 0;

    // The backup application's library, at one fixed absolute path.
    virtual std::filesystem::path backupLibraryPath() = 0;
};

// The launcher's system on the platform layer.
std::unique_ptr<LauncherSystem> makePlatformLauncherSystem();

} // namespace nsh::launcher
