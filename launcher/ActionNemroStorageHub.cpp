// The main program's action and its option words.
#include "launcher/ActionNemroStorageHub.h"

#include "common/system/DebugLog.h"
#include "launcher/NotificationWindows.h"

#include <charconv>

namespace nsh::launcher {

namespace {

struct PanelOption {
    const char* word;
    uint32_t code;
};

constexpr PanelOption kPanelOptions[] = {
    {"ShowInfo", kCopyDataShowInfo},
    {"ShowShortcuts", kCopyDataShowShortcuts},
    {"ShowEncryption", kCopyDataShowEncryption},
    {"ShowEcoManagement", kCopyDataShowEcoManagement},
};

constexpr const char* kOptionLines[] = {"LockUnlock", "ShowInfo", "ShowShortcuts", "ShowEncryption",
                                        "ShowEcoManagement", "StandbyImmediate"};

// A disk number in decimal, nothing else.
std::optional<int> parseDiskNumber(const std::string& word)
{
    int number = 0;
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, number);
    if (word.empty() || ec != std::errc() || ptr != end || number < 0)
        return std::nullopt;
    return number;
}

} // namespace

ActionNemroStorageHub::ActionNemroStorageHub(LauncherContext& context)
    : ActionEA(context, kStorageHubActionId, "com.nemro.storagehub", "Nemro Storage Hub")
{
}

void ActionNemroStorageHub::execute(const CommandWords& words)
{
    const std::string& option = commandWord(words, 2);
    const std::string& argument = commandWord(words, 3);
    LauncherSystem& system = m_context.system;
    if (option.empty()) {
        system.startProgram({(system.moduleFolder() / kMainProgramFile).string()});
        return;
    }
    if (option == "LockUnlock") {
        sendLockUnlockToStatusItem(system, argument);
        return;
    }
    if (option == "MountUnmount") {
        mountUnmount(argument);
        return;
    }
    for (const auto& panel : kPanelOptions) {
        if (option == panel.word) {
            sendToMainWindow(system, argument, panel.code);
            return;
        }
    }
    // "StandbyImmediate" and any other word: the service and the main program handle those.
}

void ActionNemroStorageHub::mountUnmount(const std::string& diskWord)
{
    std::optional<int> disk = parseDiskNumber(diskWord);
    if (!disk)
        return;
    for (const VolumeInfo& volume : m_context.system.volumesOfDisk(*disk)) {
        std::unique_ptr<VolumeControl> control = m_context.system.openVolume(volume.path);
        if (!control) {
            logMessage("ActionNemroStorageHub::mountUnmount: cannot open %s", volume.path.c_str());
            return;
        }
        // The lock fails while files are open on the volume: stop there rather than cut them off.
        if (!control->lock()) {
            logMessage("ActionNemroStorageHub::mountUnmount: %s is in use, not dismounted", volume.path.c_str());
            return;
        }
        if (!control->dismount()) {
            logMessage("ActionNemroStorageHub::mountUnmount: cannot dismount %s", volume.path.c_str());
            control->unlock();
            return;
        }
        if (!control->ejectMedia()) {
            logMessage("ActionNemroStorageHub::mountUnmount: cannot eject %s", volume.path.c_str());
            return;
        }
        control->takeOffline();
    }
}

void ActionNemroStorageHub::listOptions()
{
    for (const char* line : kOptionLines)
        m_context.answer.line(line);
}

void ActionNemroStorageHub::printDetails()
{
    printDetailsWithProgram(m_context.system.moduleFolder() / kMainProgramFile);
}

} // namespace nsh::launcher
