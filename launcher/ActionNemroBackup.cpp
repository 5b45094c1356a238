// The maker's backup program, found through its uninstall key in the machine hive.
#include "launcher/ActionNemroBackup.h"

#include "common/system/DebugLog.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Utf8.h"

#include <algorithm>

namespace nsh::launcher {

using registry::Access;
using registry::Hive;
using registry::RegistryKey;
using registry::Result;

ActionNemroBackup::ActionNemroBackup(LauncherContext& context)
    : ActionEA(context, kNemroBackupActionId, "com.nemro.nemrobackup", "Nemro Backup")
{
}

bool ActionNemroBackup::isAvailable()
{
    RegistryKey key;
    return RegistryKey::open(Hive::LocalMachine, kNemroBackupUninstallKey, Access::Read, key) == Result::Success;
}

std::filesystem::path ActionNemroBackup::nemroBackupPath()
{
    RegistryKey key;
    std::wstring location;
    if (RegistryKey::open(Hive::LocalMachine, kNemroBackupUninstallKey, Access::Read, key) != Result::Success
        || key.queryString(L"InstallLocation", location) != Result::Success || location.empty())
        return {};
    // The stored location may or may not end with a separator; the path join adds one if needed.
    return std::filesystem::path(text::toUtf8(location)) / kNemroBackupProgramFile;
}

std::optional<std::string> ActionNemroBackup::driveParameter(const std::string& option)
{
    std::string_view drive = option;
    // "Label (F:)": the last parentheses close the text (a label may hold parentheses too).
    if (size_t open = drive.rfind('('); open != std::string_view::npos) {
        size_t close = drive.find(')', open);
        if (close == std::string_view::npos || close + 1 != drive.size())
            return std::nullopt;
        drive = drive.substr(open + 1, close - open - 1);
    }
    if (drive.size() != 2 || drive[1] != ':')
        return std::nullopt;
    char letter = drive[0];
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z')
        return std::nullopt;
    return std::string("/") + letter + ":";
}

void ActionNemroBackup::execute(const CommandWords& words)
{
    if (!isAvailable())
        return;
    std::filesystem::path program = nemroBackupPath();
    if (program.empty())
        return;
    const std::string& option = commandWord(words, 2);
    if (option.empty()) {
        m_context.system.startProgram({program.string()});
        return;
    }
    std::optional<std::string> parameter = driveParameter(option);
    if (!parameter) {
        logMessage("ActionNemroBackup::execute: option is not a drive, ignored");
        return;
    }
    m_context.system.startProgram({program.string(), *parameter});
}

void ActionNemroBackup::listOptions()
{
    std::vector<LogicalDrive> drives = m_context.system.logicalDrives();
    // "A", when first and not alone, goes to the end.
    if (drives.size() > 1 && drives.front().letter == "A")
        std::rotate(drives.begin(), drives.begin() + 1, drives.end());
    for (const LogicalDrive& drive : drives) {
        if (drive.kind != DriveKind::Removable && drive.kind != DriveKind::Fixed)
            continue;
        std::string letter = drive.letter + ":";
        std::optional<std::string> label;
        if (!drive.label.empty())
            label = m_context.system.wideToAnsi(drive.label.substr(0, 50));
        if (label && !label->empty())
            m_context.answer.line(*label + " (" + letter + ")");
        else
            m_context.answer.line(letter);
    }
}

void ActionNemroBackup::printDetails()
{
    printDetailsWithProgram(nemroBackupPath());
}

} // namespace nsh::launcher
