// The per-user drive settings on the registry hive of the current user.
#include "launcher/SettingsStore.h"

#include "common/system/DebugLog.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Utf8.h"

namespace nsh::launcher {

using registry::Access;
using registry::Hive;
using registry::RegistryKey;
using registry::Result;

namespace {

// Turns device keys and event names into paths under one settings root and moves text values to
// and from the current user's hive. The public writers check their key texts first and then go
// through writeValues, and the per-device readers do the same through readValue. The existence
// check and the blink preference open keys themselves. Nothing is cached between calls, so each
// read goes to the registry again.
std::wstring settingsPath(std::wstring_view subPath)
{
    std::wstring path = kSettingsRoot;
    // An empty subPath means the root itself, so no trailing backslash is added.
    if (!subPath.empty()) {
        path += L'\\';
        path += subPath;
    }
    return path;
}

// Joins two checked parts, so "disk1" and "mount" give "disk1\mount", which settingsPath then puts
// under the root. Check the parts before joining: the joined path holds a backslash and
// isValidKeyText would refuse it.
std::wstring eventPath(std::wstring_view deviceId, std::wstring_view eventName)
{
    std::wstring path(deviceId);
    path += L'\\';
    path += eventName;
    return path;
}

} // namespace

bool SettingsStore::isValidKeyText(std::wstring_view text)
{
    return text.find(L'\\') == std::wstring_view::npos && RegistryKey::isValidKeyName(text);
}

bool SettingsStore::writeValues(std::wstring_view subPath,
                                std::initializer_list<std::pair<const wchar_t*, std::wstring_view>> values)
{
    RegistryKey key;
    // Writing goes through create, so the first value stored for a device also makes its key.
    Result result = RegistryKey::create(Hive::CurrentUser, settingsPath(subPath), key);
    if (result != Result::Success) {
        logMessage("SettingsStore::writeValues: cannot create %s: %s", text::toUtf8(subPath).c_str(),
                   registry::describe(result));
        return false;
    }
    // Values are set in list order and the first failure ends the loop. Those already set stay in
    // the registry, so false can mean a partial write.
    for (const auto& [name, text] : values) {
        result = key.setString(name, text);
        if (result != Result::Success) {
            logMessage("SettingsStore::writeValues: cannot set %s of %s: %s", text::toUtf8(name).c_str(),
                       text::toUtf8(subPath).c_str(), registry::describe(result));
            return false;
        }
    }
    return true;
}

// Empty text stands for a key that cannot be opened, a value that cannot be read and a value
// stored empty; callers cannot tell these apart.
std::wstring SettingsStore::readValue(std::wstring_view subPath, std::wstring_view valueName)
{
    RegistryKey key;
    if (RegistryKey::open(Hive::CurrentUser, settingsPath(subPath), Access::Read, key) != Result::Success)
        return {};
    // The type is not examined: a value of another type reads as empty text.
    std::wstring text;
    if (key.queryString(valueName, text) != Result::Success)
        return {};
    return text;
}

bool SettingsStore::writeEventAction(std::wstring_view deviceId, std::wstring_view eventName,
                                     std::wstring_view valueName, std::wstring_view text)
{
    if (!isValidKeyText(deviceId) || !isValidKeyText(eventName))
        return false;
    // A view need not end in a zero, while writeValues takes a plain pointer for the name. This
    // copy supplies the terminator and outlives the call.
    std::wstring name(valueName);
    return writeValues(eventPath(deviceId, eventName), {{name.c_str(), text}});
}

std::wstring SettingsStore::readEventAction(std::wstring_view deviceId, std::wstring_view eventName,
                                            std::wstring_view valueName)
{
    if (!isValidKeyText(deviceId) || !isValidKeyText(eventName))
        return {};
    return readValue(eventPath(deviceId, eventName), valueName);
}

bool SettingsStore::writeEcoSettings(std::wstring_view deviceKey, std::wstring_view status, std::wstring_view time)
{
    if (!isValidKeyText(deviceKey))
        return false;
    // The status goes first, so a failure on the time leaves the new status beside the old time.
    return writeValues(deviceKey, {{kEcoStatusValue, status}, {kEcoTimeValue, time}});
}

std::wstring SettingsStore::readEcoSettings(std::wstring_view deviceKey, std::string_view selector)
{
    if (!isValidKeyText(deviceKey))
        return {};
    return readValue(deviceKey, selector == "eco" ? kEcoStatusValue : kEcoTimeValue);
}

bool SettingsStore::writeButtonStatus(std::wstring_view deviceKey, std::wstring_view text)
{
    return isValidKeyText(deviceKey) && writeValues(deviceKey, {{kButtonStatusValue, text}});
}

std::wstring SettingsStore::readButtonStatus(std::wstring_view deviceKey)
{
    return isValidKeyText(deviceKey) ? readValue(deviceKey, kButtonStatusValue) : std::wstring();
}

bool SettingsStore::writeBuzzerStatus(std::wstring_view deviceKey, std::wstring_view text)
{
    return isValidKeyText(deviceKey) && writeValues(deviceKey, {{kBuzzerStatusValue, text}});
}

std::wstring SettingsStore::readBuzzerStatus(std::wstring_view deviceKey)
{
    return isValidKeyText(deviceKey) ? readValue(deviceKey, kBuzzerStatusValue) : std::wstring();
}

bool SettingsStore::settingsKeyExists(std::wstring_view deviceId)
{
    if (!isValidKeyText(deviceId))
        return false;
    RegistryKey key;
    return RegistryKey::open(Hive::CurrentUser, settingsPath(deviceId), Access::Read, key) == Result::Success;
}

bool SettingsStore::readBlinkPreference()
{
    RegistryKey key;
    // Any failure to open the root counts as on, not just a missing key.
    if (RegistryKey::open(Hive::CurrentUser, kSettingsRoot, Access::Read, key) != Result::Success)
        return true;
    std::wstring text;
    // Presence is tested apart from reading because the two failures differ: a missing value means
    // on, one that is there but cannot be read means off.
    if (!key.hasValue(kEnableBlinkValue))
        return true;
    if (key.queryString(kEnableBlinkValue, text) != Result::Success)
        return false;
    // The match is exact, so "True" or "1" reads as off.
    return text == L"true";
}

} // namespace nsh::launcher
