// The process's printf-style debug logger: off until enabled; each entry is one stamped line and
// an empty line, appended to the log file in the user's desktop folder.
#pragma once

#include "platform/ipc/RefusalRuns.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <string_view>

// The settings key and value that switch logging on, and the log file's name.
inline constexpr const wchar_t* kNemroSettingsKey = L"Software\\Nemro\\Storage Hub";
inline constexpr const wchar_t* kEnableLogsValue = L"Enable Logs";
inline constexpr const char* kLogFileName = "Nemro Storage Hub.log";

void setLogEnabled(bool enabled);
// A bare file name in the desktop folder; a name longer than 259 characters is cut to 259.
void setLogFileName(const std::string& name);
// Writes one entry; false when it was not written (the log is off, or the line was one too many
// of the caller whose work the thread is doing).
bool logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of a run (platform/ipc/RefusalRuns): already bounded per uid, it never counts against a
// caller's share.
bool logRunMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The writer of a run's two log lines, FIRST and MORE, as RefusalRuns::lines fills them.
nsh::ipc::RefusalRuns::Writer logRunLines(std::string first, std::string more);

// The lines a caller causes. While a thread does what a process of UID sent (a CallerLines scope
// is open on it), each of its log lines counts against that uid's share: the first
// kCallerLinesPerMinute of a minute are written, the ones after them are left out and counted in
// a run of the uid, so one uid costs a bounded number of lines a minute whatever it sends.
class CallerLines {
public:
    static constexpr unsigned kCallerLinesPerMinute = 120;

    explicit CallerLines(uid_t uid);
    ~CallerLines();
    CallerLines(const CallerLines&) = delete;
    CallerLines& operator=(const CallerLines&) = delete;

    // The caller whose work the calling thread is doing, if any.
    static std::optional<uid_t> current();
    // The run of the lines left out, for the loop that ends its runs by a timer.
    static nsh::ipc::RefusalRuns& leftOut();

private:
    std::optional<uid_t> m_previous;
};
void deleteLogFile();
// A name that came from outside (a message, a device) as a log line may show it: control bytes,
// DEL and the backslash written \xHH, so it can never end a line or forge one.
std::string escapedForLog(std::string_view name);
void appendLogLine(const std::string& line);
// The running program's file name, without a ".exe" ending (same case only).
const std::string& moduleShortName();
// True only when "Enable Logs" under the user's settings key is exactly "true".
bool isLogEnabled();
