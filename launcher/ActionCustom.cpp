// The custom action runs what the user picked, as that user (the launcher's own account).
#include "launcher/ActionCustom.h"

#include "common/system/DebugLog.h"
#include "platform/text/Utf8.h"

#include <unistd.h>

namespace nsh::launcher {

ActionCustom::ActionCustom(LauncherContext& context) : ActionEA(context, kCustomActionId, "", "Custom Action") {}

namespace {

// Whether a file or folder is there.
bool isThere(const std::filesystem::path& target)
{
    std::error_code ec;
    return std::filesystem::exists(target, ec);
}

} // namespace

void ActionCustom::execute(const CommandWords& words)
{
    const std::string& option = commandWord(words, 2);
    if (option.empty())
        return;
    std::optional<std::wstring> wide = m_context.system.ansiToWide(option);
    std::optional<std::filesystem::path> target;
    if (wide)
        target = std::filesystem::path(text::toUtf8(*wide));
    // Earlier versions of the panel stored the path's UTF-8 bytes as if they were ANSI text, so the
    // word is those bytes again: when the ANSI reading names nothing and the UTF-8 one names what is
    // there, that is the path the user picked.
    if ((!target || !isThere(*target)) && text::fromUtf8(option) && isThere(option))
        target = std::filesystem::path(option);
    if (!target) {
        logMessage("ActionCustom::execute: the stored path is not text of the code page");
        return;
    }
    std::error_code ec;
    // A program is started itself; a document or folder opens in its associated program.
    if (std::filesystem::is_regular_file(*target, ec) && ::access(target->c_str(), X_OK) == 0)
        m_context.system.startProgram({target->string()});
    else
        m_context.system.openDocument(*target);
}

} // namespace nsh::launcher
