// The launcher's system on the platform layer and the common library.
#include "launcher/LauncherSystem.h"

#include "common/system/DebugLog.h"
#include "launcher/kbmexapi/KBMExAPI.h"
#include "platform/shell/ShellFolders.h"

#include <thread>

namespace nsh::launcher {

namespace {

class PlatformLauncherSystem : public LauncherSystem {
public:
    // Until the code-page converter is linked in, only ASCII text converts.
    std::optional<std::wstring> ansiToWide(std::string_view text) override
    {
        std::wstring wide;
        for (unsigned char c : text) {
            if (c >= 0x80)
                return std::nullopt;
            wide.push_back(static_cast<wchar_t>(c));
        }
        return wide;
    }

    std::optional<std::string> wideToAnsi(std::wstring_view text) override
    {
        std::string narrow;
        for (wchar_t c : text) {
            if (c < 0 || c >= 0x80)
                return std::nullopt;
            narrow.push_back(static_cast<char>(c));
        }
        return narrow;
    }

    std::filesystem::path moduleFolder() override { return shell::moduleFolder(); }

    bool notificationWindowExists(const std::string&) override { return false; }
    bool postCommand(const std::string&, uint32_t) override { return false; }
    bool sendCopyData(const std::string&, uint32_t, const std::vector<uint8_t>&, std::chrono::milliseconds) override
    {
        return false;
    }
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    bool startProgram(const std::vector<std::string>& argv) override
    {
        logMessage("PlatformLauncherSystem::startProgram: cannot start %s", argv.empty() ? "" : argv[0].c_str());
        return false;
    }
    bool openDocument(const std::filesystem::path& target) override
    {
        logMessage("PlatformLauncherSystem::openDocument: cannot open %s", target.c_str());
        return false;
    }

    std::vector<int> diskNumbers() override { return {}; }
    std::vector<VolumeInfo> volumesOfDisk(int) override { return {}; }
    std::unique_ptr<VolumeControl> openVolume(const std::string&) override { return nullptr; }
    std::vector<LogicalDrive> logicalDrives() override { return {}; }

    std::optional<ConsoleUser> consoleUser() override { return std::nullopt; }

    std::filesystem::path backupLibraryPath() override { return moduleFolder() / kbm::kLibraryFile; }
};

} // namespace

std::unique_ptr<LauncherSystem> makePlatformLauncherSystem()
{
    return std::make_unique<PlatformLauncherSystem>();
}

} // namespace nsh::launcher
