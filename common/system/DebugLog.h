// The process's printf-style debug logger: off until enabled; each entry is one stamped line and
// an empty line, appended to the log file in the user's desktop folder.
#pragma once

#include <string>
#include <string_view>

// The settings key and value that switch logging on, and the log file's name.
inline constexpr const wchar_t* kNemroSettingsKey = L"Software\\Nemro\\Storage Hub";
inline constexpr const wchar_t* kEnableLogsValue = L"Enable Logs";
inline constexpr const char* kLogFileName = "Nemro Storage Hub.log";

void setLogEnabled(bool enabled);
// A bare file name in the desktop folder; a name longer than 259 characters is cut to 259.
void setLogFileName(const std::string& name);
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void deleteLogFile();
// A name that came from outside (a message, a device) as a log line may show it: control bytes,
// DEL and the backslash written \xHH, so it can never end a line or forge one.
std::string escapedForLog(std::string_view name);
void appendLogLine(const std::string& line);
// The running program's file name, without a ".exe" ending (same case only).
const std::string& moduleShortName();
// True only when "Enable Logs" under the user's settings key is exactly "true".
bool isLogEnabled();
