// The action base: identity texts and the default details.
#include "launcher/ActionEA.h"

namespace nsh::launcher {

const std::string& commandWord(const CommandWords& words, size_t index)
{
    static const std::string empty;
    return index < words.size() ? words[index] : empty;
}

ActionEA::ActionEA(LauncherContext& context, std::string id, std::string parameter, std::string displayName)
    : m_context(context), m_id(std::move(id)), m_parameter(std::move(parameter)), m_displayName(std::move(displayName))
{
}

void ActionEA::printDetails()
{
    m_context.answer.line(m_displayName);
    m_context.answer.line("");
    m_context.answer.line("true");
}

void ActionEA::printDetailsWithProgram(const std::filesystem::path& program)
{
    m_context.answer.line(m_displayName);
    std::string quoted;
    if (!program.empty()) {
        quoted.push_back('"');
        quoted.append(program.string());
        quoted.push_back('"');
    }
    m_context.answer.line(quoted);
    m_context.answer.line("true");
}

} // namespace nsh::launcher
