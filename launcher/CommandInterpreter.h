// The launcher's command interpreter: one command per run, compared exactly with the fourteen
// command words; answers are written as lines, and unknown words produce nothing.
#pragma once

#include "launcher/ActionEA.h"

#include <functional>
#include <memory>
#include <utility>

namespace nsh::launcher {

inline constexpr const char* kEventButtonClicked = "Event_ButtonClicked";
inline constexpr const char* kEventButtonClickedLong = "Event_ButtonClicked_Long";
inline constexpr const char* kStateEncrypted = "encrypted";

// The action of that id, or null for any other text.
std::unique_ptr<ActionEA> createAction(const std::string& id, LauncherContext& context);

// The ids of the actions this computer offers: the main program's first, each optional action
// that is available, the custom action last.
std::vector<std::string> registerActions(LauncherContext& context);

class CommandInterpreter {
public:
    explicit CommandInterpreter(LauncherContext& context) : m_context(context) {}

    void runCommand(const CommandWords& words);

    // The event's stored action and options (wide), after seeding the long press of a device
    // that has no settings yet.
    std::pair<std::wstring, std::wstring> eventActionWithDefaults(const std::wstring& deviceId,
                                                                  const std::wstring& eventName,
                                                                  const std::string& state);

private:
    void execute(const CommandWords& words);
    void executeForEvent(const CommandWords& words);
    // "GetActionOptions" and "GetActionDetails": "*OK*" for a known id, then what the action
    // prints when it is available.
    void describeAction(const CommandWords& words, void (ActionEA::*print)());
    void getActionsList();
    void getEventAction(const CommandWords& words);
    void setEventAction(const CommandWords& words);
    using StoredReader = std::function<std::vector<std::wstring>(const std::wstring& key)>;
    using StoredWriter = std::function<bool(const std::wstring& key, const std::vector<std::wstring>& values)>;
    // The get commands of the eco, button and buzzer values: nothing with too few words, else
    // "*OK*" and the VALUECOUNT values (a key the store refuses reads as empty values).
    void answerStored(const CommandWords& words, size_t valueCount, const StoredReader& read);
    // The set commands: "*OK*" only when every value was stored.
    void storeValues(const CommandWords& words, size_t valueCount, const StoredWriter& write);
    void getBlinkPreference();

    // A word that names a registry key: nothing when it cannot be converted or is refused.
    std::optional<std::wstring> keyText(const std::string& word);
    // A stored value as a printed line: ANSI, or UTF-8 for options of actions that use it.
    std::string printable(const std::wstring& value, bool utf8 = false);
    std::optional<std::wstring> storable(const std::string& word, bool utf8 = false);

    LauncherContext& m_context;
};

} // namespace nsh::launcher
