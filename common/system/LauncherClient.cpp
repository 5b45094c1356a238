// Launcher runs: the answer is read from a close-on-exec pipe that only the launcher's standard
// output holds, until the launcher has ended. A program the launcher leaves behind with the pipe
// still open cannot hold the call: once the launcher itself has ended, what it wrote is already in
// the pipe, so the rest is drained without waiting for the pipe's end.
#include "common/system/LauncherClient.h"

#include "common/system/DebugLog.h"
#include "platform/shell/ShellFolders.h"
#include "platform/system/AnsiCodePage.h"
#include "platform/text/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An answer beyond this is drained and dropped, so a runaway launcher cannot exhaust memory.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// Guards the three settings below. Readers copy a value out and release the lock before using it,
// so a launcher run lasting minutes never keeps a setter waiting.
std::mutex g_lock;
LauncherRunner g_runner;
fs::path g_program;
std::chrono::milliseconds g_timeout = kDefaultLauncherTimeout;

std::chrono::milliseconds currentTimeout()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_timeout;
}

// Reads what is in the pipe now; false at its end.
bool drain(int fd, std::string& answer)
{
    // Reading goes on even when the answer is full, because a launcher blocked on a full pipe
    // could not end by itself.
    char buffer[4096];
    for (;;) {
        // Relies on collectAnswer having made the descriptor non-blocking; a blocking read would
        // wait here, where the deadline is not checked.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // What still fits: with 16777000 bytes held, the limit of 16777216 leaves room for
            // 216, so a read of 4096 bytes adds 216 and the rest is dropped.
            size_t room = kMaxAnswerBytes - std::min(answer.size(), kMaxAnswerBytes);
            answer.append(buffer, std::min(static_cast<size_t>(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0; // EAGAIN: more may come; 0: the pipe's end
    }
}

// How the wait ended. TimedOut also covers a failed poll, so the caller kills the launcher in that
// case too.
enum class RunEnd { Exited, TimedOut };

// Collects the answer until the launcher has ended; the caller reaps it.
RunEnd collectAnswer(int fd, pid_t pid, std::chrono::milliseconds timeout, std::string& answer)
{
    // The steady clock keeps the deadline in place when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A process descriptor turns readable when the process ends, so one poll can wait for both
    // output and exit. It is negative where the kernel does not offer the call.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Once the pipe has ended, poll gets -1 in its place, which it ignores; otherwise the hang-up
    // would be reported on each round and the loop would spin.
    bool pipeOpen = true;
    RunEnd end = RunEnd::TimedOut;
    for (;;) {
        // Cut to whole milliseconds, so less than one millisecond left already counts as the
        // time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (pidfd < 0) {
            // Without process descriptors the end of the child is seen by asking for it.
            siginfo_t info{};
            // WNOWAIT leaves the ended child in place for reap. With WNOHANG the call also
            // succeeds while the child still runs; si_pid then stays 0, hence the second test.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                drain(fd, answer);
                end = RunEnd::Exited;
                break;
            }
            // No descriptor wakes the poll at the child's end here, so it looks again at least
            // every 20 ms.
            left = std::min(left, std::chrono::milliseconds(20));
        }
        pollfd fds[2] = {{pipeOpen ? fd : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // The cap keeps a long time-out within poll's int. A poll that ends without news only
        // starts another round: the default 120000 ms takes at least two.
        int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        // An interrupted poll leaves both revents at their initial 0, so the tests below do
        // nothing and the loop goes round again.
        if (ready < 0 && errno != EINTR)
            break;
        if (pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            pipeOpen = drain(fd, answer);
        if (pidfd >= 0 && (fds[1].revents & POLLIN)) {
            // Drained once more after the end was seen, since the launcher may have written
            // between the last read and its exit.
            drain(fd, answer);
            end = RunEnd::Exited;
            break;
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return end;
}

// Removes the ended child from the process table. It waits without limit, so the launcher must
// have ended or been killed before; the exit status is not used, as only the answer lines are
// judged.
void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> run(const std::vector<std::string>& words)
{
    LauncherRunner runner;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The runner is copied and called outside the lock: runEaLauncherCommand takes g_lock
        // again through launcherProgram and currentTimeout, and a std::mutex locked twice by one
        // thread would deadlock.
        runner = g_runner;
    }
    std::vector<std::string> lines;
    if (runner)
        runner(words, lines);
    else
        runEaLauncherCommand(words, lines);
    return lines;
}

// The whole line must match: "*ok*" passes, "*OK* " with a trailing space does not. The cast
// matters because toupper is undefined for negative char values.
bool isOk(const std::string& line)
{
    static const char ok[] = "*OK*";
    if (line.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) != ok[i])
            return false;
    }
    return true;
}

// Accepts "true" in either case; other text, such as "1" or "yes", reads as false.
bool isTrue(const std::string& line)
{
    static const char word[] = "true";
    if (line.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != word[i])
            return false;
    }
    return true;
}

// The count includes the "*OK*" line itself, so a caller passing 4 may then read lines[1] to
// lines[3]. The size is tested first so that lines[0] exists; atLeast must be 1 or more.
bool firstIsOk(const std::vector<std::string>& lines, size_t atLeast)
{
    return lines.size() >= atLeast && isOk(lines[0]);
}

// Judges the set commands, where the "*OK*" may stand on any line. No lines at all, as when the
// launcher did not run, gives false.
bool anyIsOk(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        if (isOk(line))
            return true;
    }
    return false;
}

} // namespace

bool launcherOptionIsUtf8(const std::string& action)
{
    return action == "com.Nemro.EventsActions.KoboldBackupManagerPro"
        || action == "com.Nemro.EventsActions.KoboldBackupManagerHome"
        || action == "com.Nemro.EventsActions.KoboldAssistant";
}

std::optional<std::string> launcherOptionWord(const std::string& action, std::string_view option)
{
    // Decoded for every action, so malformed UTF-8 is refused even where the option then travels
    // unchanged.
    std::optional<std::wstring> wide = nsh::text::fromUtf8(option);
    if (!wide)
        return std::nullopt;
    if (launcherOptionIsUtf8(action))
        return std::string(option);
    return nsh::system::wideToAnsi(*wide);
}

std::string launcherAnswerText(std::string_view line)
{
    return nsh::system::utf8OrAnsiToUtf8(line);
}

// For display only: quotes inside a word are not escaped, and the launcher is started from
// separate arguments, not from this text.
std::string launcherCommandLine(const fs::path& program, const std::vector<std::string>& words)
{
    // Built by appending: GCC 12 misreports the operator+ forms with a literal on the left.
    std::string line(1, '"');
    line += program.string();
    line += '"';
    for (size_t i = 0; i < words.size(); ++i) {
        line += i == 0 ? " " : " \"";
        line += words[i];
        if (i != 0)
            line += '"';
    }
    return line;
}

// For example "*OK*\r\nA\n\nB" gives "*OK*", "A", an empty line and "B". A line feed at the very
// end adds no empty line after it.
std::vector<std::string> splitLauncherAnswer(std::string_view answer)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < answer.size()) {
        size_t end = answer.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(answer.substr(start));
            break;
        }
        size_t length = end - start;
        // The length test keeps an empty line from looking at the byte before its own start.
        if (length > 0 && answer[end - 1] == '\r')
            --length;
        lines.emplace_back(answer.substr(start, length));
        start = end + 1;
    }
    return lines;
}

void runEaLauncherCommand(const std::vector<std::string>& words, std::vector<std::string>& lines)
{
    // Read once, so the program in the log is the one started even if setLauncherProgram is called
    // meanwhile.
    fs::path program = launcherProgram();
    logMessage("path :%s", launcherCommandLine(program, words).c_str());

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    auto token = findConsoleUserToken();
    if (!token) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return;
    }

    std::vector<std::string> argv;
    argv.reserve(words.size() + 1);
    argv.push_back(program.string());
    argv.insert(argv.end(), words.begin(), words.end());
    pid_t pid = -1;
    // The parent's write end is closed right after this, whether or not the start worked; while it
    // was held, the read end could never report the pipe's end.
    int error = nsh::session::startProcessAsUser(*token, argv, pipeFds[1], pid);
    ::close(pipeFds[1]);
    if (error != 0) {
        logMessage("%d", error);
        ::close(pipeFds[0]);
        return;
    }

    std::chrono::milliseconds timeout = currentTimeout();
    std::string answer;
    RunEnd end = collectAnswer(pipeFds[0], pid, timeout, answer);
    ::close(pipeFds[0]);
    // The kill must come before reap, which would otherwise wait for a launcher that is still
    // running.
    if (end == RunEnd::TimedOut) {
        ::kill(pid, SIGKILL);
        logMessage("runEaLauncherCommand: the launcher did not end within %lld ms and was killed",
                   static_cast<long long>(timeout.count()));
    }
    reap(pid);
    // A partial answer is dropped, so the operations see no lines, the same as when the launcher
    // was never started.
    if (end == RunEnd::TimedOut)
        return;
    for (auto& line : splitLauncherAnswer(answer))
        lines.push_back(std::move(line));
}

std::optional<nsh::session::UserToken> findConsoleUserToken()
{
    return nsh::session::consoleUserToken();
}

std::string consoleSessionUserName()
{
    auto session = nsh::session::consoleSession();
    if (!session || !nsh::session::hasConsoleUser(*session))
        return {};
    return session->userName;
}

// The answer is handed over unjudged and unconverted, including a status line if there is one.
void launcherGetActionsList(std::vector<std::string>& list)
{
    list.clear();
    list = run({"GetActionsList"});
}

bool launcherGetActionOptions(const std::string& action, std::vector<std::string>& list)
{
    list.clear();
    list = run({"GetActionOptions", action});
    // On failure the list keeps the answer as received, not an empty list.
    if (!firstIsOk(list, 1))
        return false;
    list.erase(list.begin());
    if (!launcherOptionIsUtf8(action)) {
        for (std::string& option : list)
            option = launcherAnswerText(option);
    }
    return true;
}

bool launcherGetActionDetails(const std::string& action, std::string& name, std::string& program, bool& flag)
{
    auto lines = run({"GetActionDetails", action});
    // Expects four lines: "*OK*", the display name, the program and the flag. On failure the
    // outputs are cleared so no earlier value is mistaken for an answer.
    if (!firstIsOk(lines, 4)) {
        name.clear();
        program.clear();
        flag = false;
        return false;
    }
    name = launcherAnswerText(lines[1]);
    program = launcherAnswerText(lines[2]);
    flag = isTrue(lines[3]);
    return true;
}

void launcherExecuteForEvent(const std::string& device, const std::string& event, const std::string& state,
                             const std::string& disk)
{
    run({"ExecuteForEvent", device, event, state, disk});
}

bool launcherExecute(const std::string& action, const std::vector<std::string>& options)
{
    std::vector<std::string> words = {"Execute", action};
    words.insert(words.end(), options.begin(), options.end());
    run(words);
    return true;
}

bool launcherGetEventAction(const std::string& device, const std::string& event, const std::string& state,
                            std::string& action, std::string& option)
{
    auto lines = run({"GetEventAction", device, event, state});
    if (!firstIsOk(lines, 3)) {
        action.clear();
        option.clear();
        return false;
    }
    action = lines[1];
    // The action just read decides how the option's bytes are to be understood, so it has to be
    // assigned first.
    option = launcherOptionIsUtf8(action) ? lines[2] : launcherAnswerText(lines[2]);
    return true;
}

bool launcherSetEventAction(const std::string& device, const std::string& event, const std::string& action,
                            const std::string& option)
{
    // Converted before the run, so an option that has no form for the launcher leaves the stored
    // one untouched.
    std::optional<std::string> word = launcherOptionWord(action, option);
    if (!word) {
        logMessage("launcherSetEventAction: the option of %s has characters the launcher cannot carry; not stored",
                   action.c_str());
        return false;
    }
    return anyIsOk(run({"SetEventAction", device, event, action, *word}));
}

bool launcherGetEcoStatus(const std::string& device, std::string& status, std::string& time)
{
    auto lines = run({"GetEcoStatus", device});
    if (!firstIsOk(lines, 3)) {
        status.clear();
        time.clear();
        return false;
    }
    status = lines[1];
    time = lines[2];
    return true;
}

bool launcherSetEcoStatus(const std::string& device, const std::string& status, const std::string& time)
{
    return anyIsOk(run({"SetEcoStatus", device, status, time}));
}

namespace {

// The common part of the buzzer and button queries: "*OK*", then the value on the second line,
// returned as the launcher's bytes.
bool getOneValue(const char* word, const std::string& device, std::string& status)
{
    auto lines = run({word, device});
    if (!firstIsOk(lines, 2)) {
        status.clear();
        return false;
    }
    status = lines[1];
    return true;
}

} // namespace

bool launcherGetBuzzerStatus(const std::string& device, std::string& status)
{
    return getOneValue("GetBuzzerStatus", device, status);
}

bool launcherSetBuzzerStatus(const std::string& device, const std::string& status)
{
    return anyIsOk(run({"SetBuzzerStatus", device, status}));
}

bool launcherGetButtonStatus(const std::string& device, std::string& status)
{
    return getOneValue("GetButtonStatus", device, status);
}

bool launcherSetButtonStatus(const std::string& device, const std::string& status)
{
    return anyIsOk(run({"SetButtonStatus", device, status}));
}

// The "*OK*" is itself the preference, so false means either a different answer or no run.
bool launcherGetBlinkPreference()
{
    return firstIsOk(run({"GetBlinkPreference"}), 1);
}

// A run already under way keeps the runner it copied.
void setLauncherRunner(LauncherRunner runner)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_runner = std::move(runner);
}

void setLauncherProgram(const fs::path& program)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_program = program;
}

fs::path launcherProgram()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_program.empty())
            return g_program;
    }
    return nsh::shell::moduleFolder() / kLauncherProgramName;
}

// Applies to runs that read it afterwards. With 0 a launcher is still started, but is killed at
// once and its answer dropped.
void setLauncherTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_timeout = timeout;
}
