// The custom action runs what the user picked, as that user (the launcher's own account).
#include "launcher/ActionCustom.h"

#include "common/system/DebugLog.h"
#include "platform/text/Utf8.h"

#include <unistd.h>

namespace nsh::launcher {

ActionCustom::ActionCustom(LauncherContext& context) : ActionEA(context, kCustomActionId, "", "Custom Action") {}

void ActionCustom::execute(const CommandWords& words)
{
    const std::string& option = commandWord(words, 2);
    if (option.empty())
        return;
    std::optional<std::wstring> wide = m_context.system.ansiToWide(option);
    if (!wide) {
        logMessage("ActionCustom::execute: the stored path is not text of the code page");
        return;
    }
    std::filesystem::path target(text::toUtf8(*wide));
    std::error_code ec;
    // A program is started itself; a document or folder opens in its associated program.
    if (std::filesystem::is_regular_file(target, ec) && ::access(target.c_str(), X_OK) == 0)
        m_context.system.startProgram({target.string()});
    else
        m_context.system.openDocument(target);
}

} // namespace nsh::launcher
