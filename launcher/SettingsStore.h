// The per-user drive settings under HKCU "Software\Nemro\Storage Hub": one subkey per device key
// text with the eco, button and buzzer values, and below it one subkey per event with the
// event's "action" and "options". Keys are made on write and only opened on read; nothing is
// ever deleted.
#pragma once

#include <string>
#include <string_view>

namespace nsh::launcher {

inline constexpr const wchar_t* kSettingsRoot = L"Software\\Nemro\\Storage Hub";
inline constexpr const wchar_t* kEnableBlinkValue = L"Enable Blink";
inline constexpr const wchar_t* kActionValue = L"action";
inline constexpr const wchar_t* kOptionsValue = L"options";
inline constexpr const wchar_t* kEcoStatusValue = L"EcoStatus";
inline constexpr const wchar_t* kEcoTimeValue = L"EcoTime";
inline constexpr const wchar_t* kButtonStatusValue = L"ButtonStatus";
inline constexpr const wchar_t* kBuzzerStatusValue = L"BuzzerStatus";

class SettingsStore {
public:
    // A device key or event name becomes one registry key component: refused when empty, holding
    // "\" (which would reach another device's key) or a control character, or too long.
    static bool isValidKeyText(std::wstring_view text);

    // Writes report whether every value reached the hive; a refused key text writes nothing.
    bool writeEventAction(std::wstring_view deviceId, std::wstring_view eventName, std::wstring_view valueName,
                          std::wstring_view text);
    std::wstring readEventAction(std::wstring_view deviceId, std::wstring_view eventName,
                                 std::wstring_view valueName);

    bool writeEcoSettings(std::wstring_view deviceKey, std::wstring_view status, std::wstring_view time);
    // Selector exactly "eco": "EcoStatus"; any other selector: "EcoTime".
    std::wstring readEcoSettings(std::wstring_view deviceKey, std::string_view selector);

    bool writeButtonStatus(std::wstring_view deviceKey, std::wstring_view text);
    std::wstring readButtonStatus(std::wstring_view deviceKey);
    bool writeBuzzerStatus(std::wstring_view deviceKey, std::wstring_view text);
    std::wstring readBuzzerStatus(std::wstring_view deviceKey);

    // True when the device's key under the settings root opens for reading.
    bool settingsKeyExists(std::wstring_view deviceId);
    // On when "Enable Blink" is missing or exactly "true".
    bool readBlinkPreference();

private:
    bool writeValues(std::wstring_view subPath, std::initializer_list<std::pair<const wchar_t*, std::wstring_view>> values);
    std::wstring readValue(std::wstring_view subPath, std::wstring_view valueName);
};

} // namespace nsh::launcher
