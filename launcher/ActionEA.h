// The button actions: what the launcher runs on a drive-button event or an "Execute" command.
// One object per command: made, asked, executed, discarded; nothing is cached between commands.
#pragma once

#include "launcher/AnswerWriter.h"
#include "launcher/LauncherSystem.h"
#include "launcher/SettingsStore.h"

#include <string>
#include <vector>

namespace nsh::launcher {

// Word 0 is the command word, words 1 onward its arguments.
using CommandWords = std::vector<std::string>;

// A word the command did not supply reads as empty text.
const std::string& commandWord(const CommandWords& words, size_t index);

// What an action may use while it runs.
struct LauncherContext {
    LauncherSystem& system;
    AnswerWriter& answer;
    SettingsStore& settings;
};

class ActionEA {
public:
    ActionEA(LauncherContext& context, std::string id, std::string parameter, std::string displayName);
    virtual ~ActionEA() = default;

    // Runs the action with the words of an "Execute" command: word 1 the action id, word 2 the
    // option, word 3 the device id or disk number.
    virtual void execute(const CommandWords& words) = 0;
    // The option lines of "GetActionOptions"; none by default.
    virtual void listOptions() {}
    virtual bool isAvailable() { return true; }
    // The display name, a description line and "true".
    virtual void printDetails();
    // Whether the option words of this action are UTF-8 rather than ANSI text (the outside
    // backup application's job names, listed as UTF-8, travel in that form up to the run).
    virtual bool optionsAreUtf8() const { return false; }

    const std::string& id() const { return m_id; }
    const std::string& parameter() const { return m_parameter; }
    const std::string& displayName() const { return m_displayName; }

protected:
    // The description line with a program path: the path in double quotes, in UTF-8.
    void printDetailsWithProgram(const std::filesystem::path& program);

    LauncherContext& m_context;

private:
    std::string m_id;
    std::string m_parameter;
    std::string m_displayName;
};

} // namespace nsh::launcher
