// The outside backup application's editions, each named to its library by a product identifier.
#include "launcher/ActionKoboldBackup.h"

#include "common/system/DebugLog.h"
#include "launcher/KbmLibrary.h"
#include "launcher/kbmexapi/Utf16Text.h"

namespace nsh::launcher {

ActionKoboldBackup::ActionKoboldBackup(LauncherContext& context, std::string id, std::string product,
                                       std::string displayName)
    : ActionEA(context, std::move(id), product, std::move(displayName)),
      m_productId(kbm::utf8ToUtf16(product).value_or(std::u16string()))
{
}

bool ActionKoboldBackup::isAvailable()
{
    return KbmLibrary(m_context.system.backupLibraryPath()).isInstalled(m_productId);
}

void ActionKoboldBackup::listOptions()
{
    KbmLibrary(m_context.system.backupLibraryPath()).enumJobs(m_productId, [this](std::u16string_view job) {
        m_context.answer.line(kbm::utf16ToUtf8(job));
    });
}

void ActionKoboldBackup::execute(const CommandWords& words)
{
    if (!isAvailable())
        return;
    KbmLibrary library(m_context.system.backupLibraryPath());
    const std::string& job = commandWord(words, 2);
    if (job.empty()) {
        library.open(m_productId, m_context.system.consoleUser());
        return;
    }
    std::optional<std::u16string> name = kbm::utf8ToUtf16(job);
    if (!name) {
        logMessage("ActionKoboldBackup::execute: job name is not UTF-8, not run");
        return;
    }
    library.runJob(m_productId, *name, m_context.system.consoleUser());
}

ActionKoboldBackupManagerPro::ActionKoboldBackupManagerPro(LauncherContext& context)
    : ActionKoboldBackup(context, kKoboldProActionId, "6E2B91F4-07AD-4c3e-B8D5-19F6A2C0E743",
                         "Kobold Backup Manager Pro")
{
}

ActionKoboldBackupManagerHome::ActionKoboldBackupManagerHome(LauncherContext& context)
    : ActionKoboldBackup(context, kKoboldHomeActionId, "A81F5E27-C93B-4d06-9E4A-2B7C05D8F16A",
                         "Kobold Backup Manager Home")
{
}

ActionKoboldBackupAssistant::ActionKoboldBackupAssistant(LauncherContext& context)
    : ActionKoboldBackup(context, kKoboldAssistantActionId, "C47D0A93-5E18-4b2f-83C6-E0F9B4172D5C",
                         "Kobold Backup Assistant")
{
}

} // namespace nsh::launcher
