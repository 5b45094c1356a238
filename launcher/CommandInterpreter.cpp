// The fourteen command words and how each answers.
#include "launcher/CommandInterpreter.h"

#include "launcher/ActionCustom.h"
#include "launcher/ActionKoboldBackup.h"
#include "launcher/ActionNemroBackup.h"
#include "launcher/ActionNemroStorageHub.h"
#include "launcher/ActionNemroSync.h"
#include "platform/text/Utf8.h"

#include <tuple>

namespace nsh::launcher {

namespace {

// The options that run for a device and so take the device id as their argument.
bool optionTakesDeviceId(const std::string& option)
{
    return option == "LockUnlock" || option == "ShowInfo" || option == "ShowShortcuts" || option == "ShowEncryption"
        || option == "ShowEcoManagement";
}

// The optional actions, in the order the actions list offers them.
constexpr const char* kOptionalActions[] = {kNemroBackupActionId, kKoboldProActionId, kKoboldHomeActionId,
                                            kKoboldAssistantActionId, kNemroSyncActionId};

} // namespace

std::unique_ptr<ActionEA> createAction(const std::string& id, LauncherContext& context)
{
    if (id == kStorageHubActionId)
        return std::make_unique<ActionNemroStorageHub>(context);
    if (id == kNemroBackupActionId)
        return std::make_unique<ActionNemroBackup>(context);
    if (id == kKoboldProActionId)
        return std::make_unique<ActionKoboldBackupManagerPro>(context);
    if (id == kKoboldHomeActionId)
        return std::make_unique<ActionKoboldBackupManagerHome>(context);
    if (id == kKoboldAssistantActionId)
        return std::make_unique<ActionKoboldBackupAssistant>(context);
    if (id == kNemroSyncActionId)
        return std::make_unique<ActionNemroSync>(context);
    if (id == kCustomActionId)
        return std::make_unique<ActionCustom>(context);
    return nullptr;
}

std::vector<std::string> registerActions(LauncherContext& context)
{
    std::vector<std::string> ids{kStorageHubActionId};
    for (const char* id : kOptionalActions) {
        if (createAction(id, context)->isAvailable())
            ids.emplace_back(id);
    }
    ids.emplace_back(kCustomActionId);
    return ids;
}

std::optional<std::wstring> CommandInterpreter::keyText(const std::string& word)
{
    std::optional<std::wstring> text = m_context.system.ansiToWide(word);
    if (!text || !SettingsStore::isValidKeyText(*text))
        return std::nullopt;
    return text;
}

std::string CommandInterpreter::printable(const std::wstring& value, bool utf8)
{
    if (utf8)
        return text::toUtf8(value);
    return m_context.system.wideToAnsi(value).value_or(std::string());
}

std::optional<std::wstring> CommandInterpreter::storable(const std::string& word, bool utf8)
{
    if (utf8)
        return text::fromUtf8(word);
    return m_context.system.ansiToWide(word);
}

void CommandInterpreter::runCommand(const CommandWords& words)
{
    if (words.empty())
        return;
    const std::string& command = words[0];
    SettingsStore& settings = m_context.settings;
    if (command == "Execute")
        execute(words);
    else if (command == "ExecuteForEvent")
        executeForEvent(words);
    else if (command == "GetActionOptions")
        describeAction(words, &ActionEA::listOptions);
    else if (command == "GetActionDetails")
        describeAction(words, &ActionEA::printDetails);
    else if (command == "GetActionsList")
        getActionsList();
    else if (command == "GetEventAction")
        getEventAction(words);
    else if (command == "SetEventAction")
        setEventAction(words);
    else if (command == "GetEcoStatus")
        answerStored(words, 2, [&](const std::wstring& key) {
            return std::vector<std::wstring>{settings.readEcoSettings(key, "eco"), settings.readEcoSettings(key, "time")};
        });
    else if (command == "SetEcoStatus")
        storeValues(words, 2, [&](const std::wstring& key, const std::vector<std::wstring>& values) {
            return settings.writeEcoSettings(key, values[0], values[1]);
        });
    else if (command == "SetButtonStatus")
        storeValues(words, 1, [&](const std::wstring& key, const std::vector<std::wstring>& values) {
            return settings.writeButtonStatus(key, values[0]);
        });
    else if (command == "GetButtonStatus")
        answerStored(words, 1, [&](const std::wstring& key) {
            return std::vector<std::wstring>{settings.readButtonStatus(key)};
        });
    else if (command == "GetBuzzerStatus")
        answerStored(words, 1, [&](const std::wstring& key) {
            return std::vector<std::wstring>{settings.readBuzzerStatus(key)};
        });
    else if (command == "SetBuzzerStatus")
        storeValues(words, 1, [&](const std::wstring& key, const std::vector<std::wstring>& values) {
            return settings.writeBuzzerStatus(key, values[0]);
        });
    else if (command == "GetBlinkPreference")
        getBlinkPreference();
}

void CommandInterpreter::execute(const CommandWords& words)
{
    if (words.size() < 2)
        return;
    std::unique_ptr<ActionEA> action = createAction(words[1], m_context);
    if (action && action->isAvailable())
        action->execute(words);
}

std::pair<std::wstring, std::wstring> CommandInterpreter::eventActionWithDefaults(const std::wstring& deviceId,
                                                                                  const std::wstring& eventName,
                                                                                  const std::string& state)
{
    SettingsStore& settings = m_context.settings;
    if (!settings.settingsKeyExists(deviceId) && eventName == L"Event_ButtonClicked_Long") {
        settings.writeEventAction(deviceId, eventName, kActionValue, L"com.nemro.EventsActions.storagehub");
        if (state == kStateEncrypted)
            settings.writeEventAction(deviceId, eventName, kOptionsValue, L"LockUnlock");
    }
    return {settings.readEventAction(deviceId, eventName, kActionValue),
            settings.readEventAction(deviceId, eventName, kOptionsValue)};
}

void CommandInterpreter::executeForEvent(const CommandWords& words)
{
    if (words.size() < 4)
        return;
    std::optional<std::wstring> deviceId = keyText(words[1]);
    std::optional<std::wstring> eventName = keyText(words[2]);
    if (!deviceId || !eventName)
        return;
    const std::string& deviceWord = words[1];
    bool hadSettings = m_context.settings.settingsKeyExists(*deviceId);
    auto [storedAction, storedOptions] = eventActionWithDefaults(*deviceId, *eventName, words[3]);

    // A drive met for the first time opens its shortcut panel, whatever was just seeded.
    if (!hadSettings) {
        execute({"Execute", kStorageHubActionId, "ShowShortcuts", deviceWord});
        return;
    }
    std::string actionId = printable(storedAction);
    std::unique_ptr<ActionEA> action = createAction(actionId, m_context);
    std::string options = printable(storedOptions, action && action->optionsAreUtf8());
    if (actionId.empty() && (words[2] == kEventButtonClicked || words[2] == kEventButtonClickedLong)) {
        actionId = kStorageHubActionId;
        options = "ShowShortcuts";
    }

    CommandWords run{"Execute", actionId, options};
    if (optionTakesDeviceId(options))
        run.push_back(deviceWord);
    else if (options == "MountUnmount" && words.size() >= 5)
        run.push_back(words[4]);
    // The sync program runs only from the pressed drive, so it needs the drive's disk number.
    else if (actionId == kNemroSyncActionId && words.size() >= 5)
        run.push_back(words[4]);
    execute(run);
}

void CommandInterpreter::describeAction(const CommandWords& words, void (ActionEA::*print)())
{
    std::unique_ptr<ActionEA> action = words.size() >= 2 ? createAction(words[1], m_context) : nullptr;
    if (!action) {
        m_context.answer.failed();
        return;
    }
    m_context.answer.ok();
    if (action->isAvailable())
        ((*action).*print)();
}

void CommandInterpreter::getActionsList()
{
    for (const std::string& id : registerActions(m_context)) {
        std::unique_ptr<ActionEA> action = createAction(id, m_context);
        if (action && action->isAvailable())
            m_context.answer.line(id);
    }
}

void CommandInterpreter::getEventAction(const CommandWords& words)
{
    if (words.size() < 4) {
        m_context.answer.failed();
        return;
    }
    // A key the store refuses holds no action: both lines read as empty.
    std::optional<std::wstring> deviceId = keyText(words[1]);
    std::optional<std::wstring> eventName = keyText(words[2]);
    std::wstring storedAction, storedOptions;
    if (deviceId && eventName)
        std::tie(storedAction, storedOptions) = eventActionWithDefaults(*deviceId, *eventName, words[3]);
    std::string actionId = printable(storedAction);
    std::unique_ptr<ActionEA> action = createAction(actionId, m_context);
    m_context.answer.ok();
    m_context.answer.line(actionId);
    m_context.answer.line(printable(storedOptions, action && action->optionsAreUtf8()));
}

void CommandInterpreter::setEventAction(const CommandWords& words)
{
    if (words.size() < 5) {
        m_context.answer.failed();
        return;
    }
    const std::string& actionId = words[3];
    const std::string& options = words[4];
    std::unique_ptr<ActionEA> action = createAction(actionId, m_context);
    bool clearing = actionId.empty() && options.empty();
    std::optional<std::wstring> deviceId = keyText(words[1]);
    std::optional<std::wstring> eventName = keyText(words[2]);
    std::optional<std::wstring> wideAction = storable(actionId);
    std::optional<std::wstring> wideOptions = storable(options, action && action->optionsAreUtf8());
    if ((!action && !clearing) || !deviceId || !eventName || !wideAction || !wideOptions) {
        m_context.answer.failed();
        return;
    }
    SettingsStore& settings = m_context.settings;
    bool stored = settings.writeEventAction(*deviceId, *eventName, kActionValue, *wideAction)
        && settings.writeEventAction(*deviceId, *eventName, kOptionsValue, *wideOptions);
    if (stored)
        m_context.answer.ok();
    else
        m_context.answer.failed();
}

void CommandInterpreter::answerStored(const CommandWords& words, size_t valueCount, const StoredReader& read)
{
    if (words.size() < 2)
        return;
    // A key the store refuses holds nothing: its values read as empty, like missing ones.
    std::optional<std::wstring> key = keyText(words[1]);
    std::vector<std::wstring> values = key ? read(*key) : std::vector<std::wstring>(valueCount);
    m_context.answer.ok();
    for (const std::wstring& value : values)
        m_context.answer.line(printable(value));
}

void CommandInterpreter::storeValues(const CommandWords& words, size_t valueCount, const StoredWriter& write)
{
    std::optional<std::wstring> key = words.size() >= 2 + valueCount ? keyText(words[1]) : std::nullopt;
    std::vector<std::wstring> values;
    for (size_t i = 0; key && i < valueCount; ++i) {
        std::optional<std::wstring> value = storable(words[2 + i]);
        if (!value) {
            key.reset();
            break;
        }
        values.push_back(std::move(*value));
    }
    // The answer tells whether the values reached the hive, so a caller never takes a lost
    // setting for a stored one.
    if (key && write(*key, values))
        m_context.answer.ok();
    else
        m_context.answer.failed();
}

void CommandInterpreter::getBlinkPreference()
{
    if (m_context.settings.readBlinkPreference())
        m_context.answer.ok();
    else
        m_context.answer.failed();
}

} // namespace nsh::launcher
