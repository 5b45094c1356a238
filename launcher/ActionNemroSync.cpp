// The sync program, looked for at the roots of the drives' volumes.
#include "launcher/ActionNemroSync.h"

#include "common/system/DebugLog.h"

#include <charconv>

namespace nsh::launcher {

ActionNemroSync::ActionNemroSync(LauncherContext& context)
    : ActionEA(context, kNemroSyncActionId, "", "Nemro Sync")
{
}

std::filesystem::path ActionNemroSync::findSyncProgram(std::optional<int> diskNumber)
{
    std::vector<int> disks = diskNumber ? std::vector<int>{*diskNumber} : m_context.system.diskNumbers();
    for (int disk : disks) {
        for (const VolumeInfo& volume : m_context.system.volumesOfDisk(disk)) {
            // Only a volume with a drive letter has a root the program can live at.
            if (volume.letter.empty() || volume.rootFolder.empty())
                continue;
            std::filesystem::path candidate = volume.rootFolder / kNemroSyncProgramFile;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    return {};
}

bool ActionNemroSync::isAvailable()
{
    return !findSyncProgram(std::nullopt).empty();
}

void ActionNemroSync::execute(const CommandWords& words)
{
    const std::string& diskWord = commandWord(words, 3);
    int disk = -1;
    const char* end = diskWord.data() + diskWord.size();
    auto [ptr, ec] = std::from_chars(diskWord.data(), end, disk);
    if (diskWord.empty() || ec != std::errc() || ptr != end || disk < 0) {
        logMessage("ActionNemroSync::execute: no disk number, sync program not started");
        return;
    }
    std::filesystem::path program = findSyncProgram(disk);
    if (program.empty())
        return;
    m_context.system.startProgram({program.string(), "--start", "--skipInstaller"});
}

// The details name no drive, while a press runs the program of the pressed drive only: the
// program line stays empty rather than show one drive's program as the one that runs.
void ActionNemroSync::printDetails()
{
    printDetailsWithProgram({});
}

} // namespace nsh::launcher
