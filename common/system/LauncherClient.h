// The client of the console launcher: runs nemro_ea_launcher as the user logged on at the
// console, one command per run, and judges its answer lines. Every call blocks its caller until the
// launcher has ended (or was killed at the time-out).
#pragma once

#include "platform/session/UserProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kLauncherProgramName = "nemro_ea_launcher";
// A launcher that has not ended by then is killed and counts as not run.
inline constexpr std::chrono::milliseconds kDefaultLauncherTimeout{120000};

// Runs the launcher with the command word and its arguments (words[0] is the command word; each
// word reaches the launcher as one argument, whatever it holds) and appends its answer lines, in
// order, without their line ends. Appends nothing when there is no console user, the launcher
// cannot be started or it does not end in time.
void runEaLauncherCommand(const std::vector<std::string>& words, std::vector<std::string>& lines);

// The command line of a run as the log shows it: the program in double quotes, then the command
// word, then each argument in double quotes.
std::string launcherCommandLine(const std::filesystem::path& program, const std::vector<std::string>& words);

// The launcher's answer cut into lines at each line feed, the carriage return before it removed;
// a last piece without a line feed is a line too.
std::vector<std::string> splitLauncherAnswer(std::string_view answer);

// The user logged on and connected at the console, as a token to start programs with; nothing when
// nobody is.
std::optional<nsh::session::UserToken> findConsoleUserToken();
// The user name of the console session when someone is logged on and connected there, else empty.
std::string consoleSessionUserName();

// Text between the programs and the launcher. The programs hold UTF-8; the launcher takes its words
// in the system's ANSI code page, except the job names of the outside backup application, which
// travel as UTF-8 both ways. Identifiers that key the settings (device ids, serial numbers, event
// names, state words, action ids) go as the bytes the caller holds, unchanged, so the settings
// earlier versions stored under them are still found and a device id reaches the windows the
// launcher sends it to as it was. The operations below convert what they carry.

// Whether the launcher takes the options of ACTION as UTF-8 rather than ANSI text.
bool launcherOptionIsUtf8(const std::string& action);
// The option, held as UTF-8, in the form the launcher's words carry it for ACTION; nothing when a
// character of it has no form there (a "中" where the code page is Windows-1252).
std::optional<std::string> launcherOptionWord(const std::string& action, std::string_view option);
// An answer line of the launcher as UTF-8: a line that already is UTF-8 (ASCII, the program paths
// of the details, and options stored by earlier versions, which kept the panels' UTF-8 bytes) stays
// as it is; any other line is ANSI text and is converted; bytes of neither become U+FFFD.
std::string launcherAnswerText(std::string_view line);

// The command operations: each builds its command, runs it and judges the answer. "*OK*" is
// matched on the whole line, ignoring case. Options and display names come back as UTF-8; an option
// the launcher cannot carry makes the operation fail without running the launcher.
void launcherGetActionsList(std::vector<std::string>& list);
bool launcherGetActionOptions(const std::string& action, std::vector<std::string>& list);
bool launcherGetActionDetails(const std::string& action, std::string& name, std::string& program, bool& flag);
void launcherExecuteForEvent(const std::string& device, const std::string& event, const std::string& state,
                             const std::string& disk);
bool launcherExecute(const std::string& action, const std::vector<std::string>& options);
bool launcherGetEventAction(const std::string& device, const std::string& event, const std::string& state,
                            std::string& action, std::string& option);
bool launcherSetEventAction(const std::string& device, const std::string& event, const std::string& action,
                            const std::string& option);
bool launcherGetEcoStatus(const std::string& device, std::string& status, std::string& time);
bool launcherSetEcoStatus(const std::string& device, const std::string& status, const std::string& time);
bool launcherGetBuzzerStatus(const std::string& device, std::string& status);
bool launcherSetBuzzerStatus(const std::string& device, const std::string& status);
bool launcherGetButtonStatus(const std::string& device, std::string& status);
bool launcherSetButtonStatus(const std::string& device, const std::string& status);
bool launcherGetBlinkPreference();

// Seams for tests. The runner carries every operation's command (empty: runEaLauncherCommand);
// the program replaces <module folder>/nemro_ea_launcher (empty: that default again).
using LauncherRunner = std::function<void(const std::vector<std::string>& words, std::vector<std::string>& lines)>;
void setLauncherRunner(LauncherRunner runner);
void setLauncherProgram(const std::filesystem::path& program);
std::filesystem::path launcherProgram();
void setLauncherTimeout(std::chrono::milliseconds timeout);
