// The launcher's system on the platform layer and the common library.
#include "launcher/LauncherSystem.h"

#include "common/system/DebugLog.h"
#include "launcher/kbmexapi/KBMExAPI.h"
#include "platform/session/ConsoleSession.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ShellFolders.h"
#include "platform/system/AnsiCodePage.h"
#include "platform/window/NotificationWindow.h"

#include <cstring>
#include <thread>

namespace nsh::launcher {

namespace {

constexpr const char* kNotificationWindowClass = "NMNotificationWindowClass";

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
        auto target = window::findWindow(kNotificationWindowClass, title);
        return target && window::postCommand(*target, code);
    }
    bool sendCopyData(const std::string& title, uint32_t code, const std::vector<uint8_t>& bytes,
                      std::chrono::milliseconds timeout) override
    {
        auto target = window::findWindow(kNotificationWindowClass, title);
        if (!target)
            return false;
        std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return window::sendCopyData(*target, code, data, timeout).has_value();
    }
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    bool startProgram(const std::vector<std::string>& argv) override
    {
        int error = shell::startDetached(argv);
        if (error != 0)
            logMessage("PlatformLauncherSystem::startProgram: cannot start %s: %s",
                       argv.empty() ? "" : argv[0].c_str(), std::strerror(error));
        return error == 0;
    }
    bool openDocument(const std::filesystem::path& target) override
    {
        int error = shell::openWithDefaultHandler(target);
        if (error != 0)
            logMessage("PlatformLauncherSystem::openDocument: cannot open %s: %s", target.c_str(),
                       std::strerror(error));
        return error == 0;
    }

    std::vector<int> diskNumbers() override { return {}; }
    std::vector<VolumeInfo> volumesOfDisk(int) override { return {}; }
    std::unique_ptr<VolumeControl> openVolume(const std::string&) override { return nullptr; }
    std::vector<LogicalDrive> logicalDrives() override { return {}; }

    std::optional<ConsoleUser> consoleUser() override
    {
        std::optional<session::ConsoleSession> console = session::consoleSession();
        if (!console || !session::hasConsoleUser(*console))
            return std::nullopt;
        return ConsoleUser{static_cast<uint32_t>(console->uid), console->id};
    }

    std::filesystem::path backupLibraryPath() override { return moduleFolder() / kbm::kLibraryFile; }
};

} // namespace

std::unique_ptr<LauncherSystem> makePlatformLauncherSystem()
{
    return std::make_unique<PlatformLauncherSystem>();
}

} // namespace nsh::launcher
