// The debug logger. Every entry is written with one append so that lines of concurrent threads
// and processes never interleave, and the file is opened per entry so nothing waits in a buffer
// when a program ends abruptly.
#include "common/system/DebugLog.h"

#include "platform/io/Descriptor.h"
#include "platform/registry/RegistryKey.h"
#include "platform/shell/ShellFolders.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

// Formats printf-style messages into one bounded line and appends it to a file on the desktop
// while logging is switched on. logMessage first charges the line to the uid that a CallerLines
// object has set for the thread, and drops it once that uid's minute is used up; logRunMessage
// skips the charge. Both go through writeEntry to appendLogLine, which writes nothing until
// setLogFileName has given a name. The name and the shares have a mutex each, the switch is
// atomic, and the uid is thread-local. isLogEnabled reads the stored setting without touching the
// switch, which setLogEnabled alone changes.
std::atomic<bool> g_enabled{false};
std::mutex g_nameLock;
std::string g_fileName;

std::string currentFileName()
{
    // Returns a copy made under the lock, so the caller can use it while another thread changes
    // the name.
    std::lock_guard<std::mutex> guard(g_nameLock);
    return g_fileName;
}

thread_local std::optional<uid_t> t_caller;

// Each caller's lines of the current minute.
struct Share {
    // The window starts at the caller's own first line, not at a full minute of the clock.
    std::chrono::steady_clock::time_point minute;
    unsigned written = 0;
};
constexpr size_t kMaxShares = 1024;
std::mutex g_sharesLock;
std::map<uid_t, Share> g_shares;

// True when the calling thread's caller (if any) may write one more line now.
bool withinShare()
{
    if (!t_caller)
        return true;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(g_sharesLock);
        auto found = g_shares.find(*t_caller);
        if (found == g_shares.end()) {
            // Ended windows are dropped only when the table is full; their counts would restart
            // anyway. If all 1024 are still current, a new caller's line passes uncounted.
            if (g_shares.size() >= kMaxShares)
                std::erase_if(g_shares, [&](const auto& s) { return now - s.second.minute >= std::chrono::minutes(1); });
            if (g_shares.size() >= kMaxShares)
                return true;
            found = g_shares.emplace(*t_caller, Share{now, 0}).first;
        }
        Share& share = found->second;
        // A window opened at second 10 runs to second 70; a line at second 70 starts a new one
        // with a count of 0.
        if (now - share.minute >= std::chrono::minutes(1))
            share = Share{now, 0};
        if (share.written < CallerLines::kCallerLinesPerMinute) {
            ++share.written;
            return true;
        }
    }
    // The guard's scope has ended here, so reporting the refusal does not hold up other callers'
    // lines.
    CallerLines::leftOut().refused(*t_caller);
    return false;
}

bool writeEntry(const char* format, va_list args);

} // namespace

void setLogEnabled(bool enabled)
{
    g_enabled = enabled;
}

void setLogFileName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_nameLock);
    g_fileName = name.substr(0, 259);
}

const std::string& moduleShortName()
{
    static const std::string name = [] {
        std::string path = nsh::shell::modulePath().string().substr(0, 260);
        std::string base = path.substr(path.find_last_of('/') + 1);
        auto dot = base.find_last_of('.');
        // "/opt/tool.exe" gives "tool", while any other ending, ".EXE" included, stays in the
        // name.
        if (dot != std::string::npos && base.substr(dot) == ".exe")
            base.erase(dot);
        return base;
    }();
    return name;
}

bool logMessage(const char* format, ...)
{
    // The switch is tested first, so lines dropped while logging is off use up no share.
    if (!g_enabled || !withinShare())
        return false;
    va_list args;
    va_start(args, format);
    bool written = writeEntry(format, args);
    va_end(args);
    return written;
}

// Must stay free of the share check: it writes the notices about left-out lines, and charging
// those could refuse the notice itself and lead back into the refusal report.
bool logRunMessage(const char* format, ...)
{
    if (!g_enabled)
        return false;
    va_list args;
    va_start(args, format);
    bool written = writeEntry(format, args);
    va_end(args);
    return written;
}

nsh::ipc::RefusalRuns::Writer logRunLines(std::string first, std::string more)
{
    return nsh::ipc::RefusalRuns::lines(std::move(first), std::move(more),
                                        [](const std::string& line) { logRunMessage("%s", line.c_str()); });
}

// The previous uid is saved before the new one is set, so objects can nest. Each must end on the
// thread that made it, in reverse order, or the wrong uid is restored.
CallerLines::CallerLines(uid_t uid) : m_previous(t_caller)
{
    t_caller = uid;
}

CallerLines::~CallerLines()
{
    t_caller = m_previous;
}

std::optional<uid_t> CallerLines::current()
{
    return t_caller;
}

nsh::ipc::RefusalRuns& CallerLines::leftOut()
{
    // Never deleted, so threads that still log while static objects are destroyed at exit can use
    // it.
    static nsh::ipc::RefusalRuns* runs = new nsh::ipc::RefusalRuns(
        logRunLines("uid {uid} caused " + std::to_string(kCallerLinesPerMinute) +
                        " log lines within a minute; its further lines are left out and counted",
                    "{count} more log lines caused by uid {uid} left out"));
    return *runs;
}

namespace {

bool writeEntry(const char* format, va_list args)
{
    char line[2048];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char date[16];
    char clock[16];
    strftime(date, sizeof date, "%m/%d/%y", &local);
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    int prefix = snprintf(line, sizeof line, "%s %s\t%s[%d:%d] ", date, clock, moduleShortName().c_str(),
                          static_cast<int>(getpid()), static_cast<int>(gettid()));
    if (prefix < 0)
        return false;
    // snprintf returns the length it needed, not what fitted, so the value is capped before it
    // serves as an offset.
    size_t used = static_cast<size_t>(prefix) < sizeof line - 2 ? static_cast<size_t>(prefix) : sizeof line - 2;
    // Room for the message, its "\n" and the terminating zero.
    int written = vsnprintf(line + used, sizeof line - used - 1, format, args);
    if (written < 0)
        written = 0;
    // With a 60-character prefix, a 5000-character message is cut to 2048 - 60 - 2 = 1986, which
    // puts the "\n" at index 2046, the last but one.
    used += static_cast<size_t>(written) < sizeof line - used - 1 ? static_cast<size_t>(written) : sizeof line - used - 2;
    line[used++] = '\n';
    appendLogLine(std::string(line, used));
    return true;
}

} // namespace

void appendLogLine(const std::string& line)
{
    std::string name = currentFileName();
    if (name.empty())
        return;
    // The desktop is made when it is missing, so that turning the logs on always gives a file.
    std::filesystem::path desktop = nsh::shell::ensureDesktopFolder();
    if (desktop.empty())
        return;
    std::string path = (desktop / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    nsh::io::writeAll(fd, line + "\n");
    ::close(fd);
}

std::string escapedForLog(std::string_view name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(name.size());
    for (unsigned char c : name) {
        // The backslash is escaped too, so a name that contains the text "\x0A" cannot be mistaken
        // for an escaped line feed. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

void deleteLogFile()
{
    std::string name = currentFileName();
    if (name.empty())
        return;
    ::unlink((nsh::shell::desktopFolder() / name).c_str());
}

bool isLogEnabled()
{
    using namespace nsh::registry;
    RegistryKey key;
    if (RegistryKey::open(Hive::CurrentUser, kNemroSettingsKey, Access::Read, key) != Result::Success)
        return false;
    std::wstring value;
    // Only the exact text "true" turns logs on; a missing key or value, or "True", counts as off.
    return key.queryString(kEnableLogsValue, value) == Result::Success && value == L"true";
}
