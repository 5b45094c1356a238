// The launcher's system on the platform layer and the common library.
#include "launcher/LauncherSystem.h"

#include "common/device/DeviceEnumeration.h"
#include "common/device/DriveControl.h"
#include "common/system/DebugLog.h"
#include "launcher/kbmexapi/KBMExAPI.h"
#include "platform/session/ChildProcess.h"
#include "platform/session/ConsoleSession.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ShellFolders.h"
#include "platform/system/AnsiCodePage.h"
#include "platform/device/LogicalDrives.h"
#include "platform/text/Utf8.h"
#include "platform/window/NotificationWindow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <thread>

namespace nsh::launcher {

namespace {

// Lookups match this class together with the title, so a window of another class that happens to
// bear the same title is not taken for the receiver.
constexpr const char* kNotificationWindowClass = "NMNotificationWindowClass";
// The device type of disks in the storage device numbers.
constexpr uint32_t kDiskDeviceType = 7;

class PlatformVolumeControl : public VolumeControl {
public:
    // Takes the handle over; the volume stays open as long as this object lives.
    explicit PlatformVolumeControl(DeviceHandle handle) : m_handle(std::move(handle)) {}
    bool lock() override { return lockVolume(m_handle); }
    bool unlock() override { return unlockVolume(m_handle); }
    bool dismount() override { return dismountVolume(m_handle); }
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no argument.
    bool ejectMedia() override { return ::ejectMedia(m_handle); }
    bool takeOffline() override { return takeVolumeOffline(m_handle); }

private:
    // All five operations use this one handle, so a lock, a dismount and an eject called in turn
    // act on the same opening of the volume.
    DeviceHandle m_handle;
};

// A type without a counterpart becomes Unknown, and logicalDrives still lists that drive.
DriveKind driveKind(device::DriveType type)
{
    switch (type) {
    case device::DriveType::Removable: return DriveKind::Removable;
    case device::DriveType::Fixed: return DriveKind::Fixed;
    case device::DriveType::Remote: return DriveKind::Remote;
    case device::DriveType::CdRom: return DriveKind::CdRom;
    case device::DriveType::RamDisk: return DriveKind::RamDisk;
    default: return DriveKind::Unknown;
    }
}

// Mostly stateless: windows, disks and volumes are looked up afresh on each call, so an answer can
// be outdated by the next one. The exception is the program started last, whose process id and
// failure are kept between startProgram and startedProgramFailure; both must therefore be called
// on the same object.
class PlatformLauncherSystem : public LauncherSystem {
public:
    std::optional<std::wstring> ansiToWide(std::string_view text) override { return system::ansiToWide(text); }
    std::optional<std::string> wideToAnsi(std::wstring_view text) override { return system::wideToAnsi(text); }

    std::filesystem::path moduleFolder() override { return shell::moduleFolder(); }

    bool notificationWindowExists(const std::string& title) override
    {
        return window::findWindow(kNotificationWindowClass, title).has_value();
    }
    bool postCommand(const std::string& title, uint32_t code) override
    {
        // Looked up again even when the caller has just checked, because the window may have
        // closed in between; the answer is then false.
        auto target = window::findWindow(kNotificationWindowClass, title);
        return target && window::postCommand(*target, code);
    }
    bool sendCopyData(const std::string& title, uint32_t code, const std::vector<uint8_t>& bytes,
                      std::chrono::milliseconds timeout) override
    {
        auto target = window::findWindow(kNotificationWindowClass, title);
        if (!target)
            return false;
        // The size is given explicitly because the bytes contain zeros: with a making time, the
        // payload is the identifier, a zero, the digits and another zero. A view measured up to
        // the first zero would lose the time.
        std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return window::sendCopyData(*target, code, data, timeout).has_value();
    }
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    bool startProgram(const std::vector<std::string>& argv) override
    {
        // A child in a session of its own, not waited for: it outlives the launcher like a
        // detached program, and while the launcher runs it learns whether the program ended at
        // its start.
        // The program inherits the launcher's display, which comes from the console session: a
        // session that names none leaves a windowed program without a screen, and it ends at once.
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // One of the two variables is enough, and an empty one counts as unset. Without either,
        // the start is still attempted; the messages only explain the failure that is likely to
        // follow.
        if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
            logMessage("PlatformLauncherSystem::startProgram: the session has no display; %s cannot show a window",
                       argv.empty() ? "" : argv[0].c_str());
            std::fprintf(stderr, "nemro_ea_launcher: the session has no display; %s cannot show a window\n",
                         argv.empty() ? "" : argv[0].c_str());
        }
        session::ChildSpec spec;
        spec.argv = argv;
        // A name containing a slash is used as it stands. The launcher's own programs come with
        // their full path, so for them no search takes place.
        spec.searchPath = !argv.empty() && argv[0].find('/') == std::string::npos;
        spec.newSession = true;
        pid_t pid = -1;
        int error = session::startChild(spec, pid);
        if (error != 0)
            logMessage("PlatformLauncherSystem::startProgram: cannot start %s: %s",
                       argv.empty() ? "" : argv[0].c_str(), std::strerror(error));
        // After a failed start there is no child to ask about, and the id of an earlier program
        // must not remain either.
        m_started = error == 0 ? pid : -1;
        // A failure of the program started before must not be reported as this one's.
        m_startedFailure.reset();
        return error == 0;
    }
    std::optional<int> startedProgramFailure() override
    {
        int status = 0;
        // WNOHANG makes this a poll: waitpid returns 0 while the child runs, and nothing is
        // reported. The test for a positive id matters, since waitpid with -1 would collect any
        // child of the launcher.
        if (!m_startedFailure && m_started > 0 && ::waitpid(m_started, &status, WNOHANG) == m_started) {
            // The child has now been collected and its id may be reused by the system, so it is
            // not asked about again. A failure stays in m_startedFailure for later calls; after a
            // good end they keep answering nothing.
            m_started = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                m_startedFailure = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                m_startedFailure = 128 + WTERMSIG(status);
        }
        return m_startedFailure;
    }
    bool openDocument(const std::filesystem::path& target) override
    {
        int error = shell::openWithDefaultHandler(target);
        if (error != 0)
            logMessage("PlatformLauncherSystem::openDocument: cannot open %s: %s", target.c_str(),
                       std::strerror(error));
        return error == 0;
    }

    std::vector<int> diskNumbers() override
    {
        // Empty filters accept every disk of the disk interface class.
        std::vector<int> numbers;
        for (const std::wstring& disk : diskPathsByVidPid(L"", L"")) {
            StorageDeviceNumber number = storageDeviceNumberOfPath(disk);
            // Numbers above 2147483647 do not fit an int and would turn negative, which
            // volumesOfDisk rejects. Those kept convert back there to the same number.
            if (number.isValid() && number.deviceNumber <= static_cast<uint32_t>(INT32_MAX))
                numbers.push_back(static_cast<int>(number.deviceNumber));
        }
        return numbers;
    }

    std::vector<VolumeInfo> volumesOfDisk(int diskNumber) override
    {
        std::vector<VolumeInfo> volumes;
        if (diskNumber < 0)
            return volumes;
        for (const std::wstring& path : volumePathsOfDisk(kDiskDeviceType, static_cast<uint32_t>(diskNumber))) {
            // The path is put down first, so a volume that cannot be opened is still listed, with
            // an empty letter and root folder. openVolume takes this UTF-8 form and converts it
            // back.
            VolumeInfo volume{text::toUtf8(path), {}, {}};
            DeviceHandle handle = openDevice(path, kDeviceQueryAccess, kDeviceShareAll);
            if (handle.isValid()) {
                std::wstring letter = driveLettersOfDisk(handle);
                volume.letter = text::toUtf8(letter);
                // The root folder is found through the letter, so a volume without one has none.
                // Clearing after a failure keeps a partly filled path from passing for a real
                // folder.
                if (!letter.empty() && !device::volumeRootFolder(driveRootPath(letter), volume.rootFolder))
                    volume.rootFolder.clear();
            }
            volumes.push_back(std::move(volume));
        }
        return volumes;
    }

    std::unique_ptr<VolumeControl> openVolume(const std::string& path) override
    {
        // Text that is not valid UTF-8 cannot name a volume and gives null, like a volume that
        // does not open.
        std::optional<std::wstring> widePath = text::fromUtf8(path);
        if (!widePath)
            return nullptr;
        // Asks for the widest access granted, unlike the query access in volumesOfDisk, because
        // this handle is for locking, dismounting and ejecting.
        DeviceHandle handle = openDevice(*widePath, kDeviceMaximumAllowed, kDeviceShareAll);
        if (!handle.isValid())
            return nullptr;
        return std::make_unique<PlatformVolumeControl>(std::move(handle));
    }

    std::vector<LogicalDrive> logicalDrives() override
    {
        std::vector<LogicalDrive> drives;
        std::vector<std::wstring> roots;
        if (!device::logicalDriveStrings(roots))
            return drives;
        for (const std::wstring& root : roots) {
            if (root.empty())
                continue;
            // Only the first character of the root is kept: "E:\" becomes "E".
            LogicalDrive drive{text::toUtf8(root.substr(0, 1)), driveKind(device::driveType(root)), {}};
            device::VolumeInformation info;
            // A drive that cannot be asked, such as a reader with no medium in it, stays in the
            // list with an empty label.
            if (device::volumeInformation(root, info))
                drive.label = info.label;
            drives.push_back(std::move(drive));
        }
        return drives;
    }

    std::optional<ConsoleUser> consoleUser() override
    {
        std::optional<session::ConsoleSession> console = session::consoleSession();
        // A console session may exist with nobody logged on, so both are tested; KbmLibrary then
        // logs the missing user and makes no call.
        if (!console || !session::hasConsoleUser(*console))
            return std::nullopt;
        return ConsoleUser{static_cast<uint32_t>(console->uid), console->id};
    }

    std::filesystem::path backupLibraryPath() override { return moduleFolder() / kbm::kLibraryFile; }

private:
    pid_t m_started = -1;
    std::optional<int> m_startedFailure;
};

} // namespace

// The class itself stays private to this file; callers hold it through the interface and own it.
// LauncherMain keeps one for the whole run and asks it at the end how the started program fared.
std::unique_ptr<LauncherSystem> makePlatformLauncherSystem()
{
    return std::make_unique<PlatformLauncherSystem>();
}

} // namespace nsh::launcher
