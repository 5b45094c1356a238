// nemro_ea_launcher: carries out one command per start and prints its answer on standard output.
#include "common/system/DebugLog.h"
#include "launcher/CommandInterpreter.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace nsh::launcher;

int main(int argc, char** argv)
{
    // Without a standard output there is nobody to answer: run nothing.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1)
        return 1;

    // Its lines go to the user's log of the suite, beside the windowed programs' own.
    setLogEnabled(isLogEnabled());
    setLogFileName(kLogFileName);

    // The callers write each argument in the ANSI code page; the words keep those bytes.
    CommandWords words(argv + 1, argv + argc);
    int status = 0;
    if (!words.empty()) {
        std::unique_ptr<LauncherSystem> system = makePlatformLauncherSystem();
        StreamAnswerWriter answer(stdout);
        SettingsStore settings;
        LauncherContext context{*system, answer, settings};
        CommandInterpreter(context).runCommand(words);
        // A program the command started that ended at once with a failure: its status is passed on.
        if (std::optional<int> failure = system->startedProgramFailure()) {
            std::fprintf(stderr, "nemro_ea_launcher: the program it started ended with exit status %d\n", *failure);
            logMessage("nemro_ea_launcher: the program it started ended with exit status %d", *failure);
            status = *failure;
        }
    }
    std::fflush(stdout);
    [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, "", 0);
    ::close(STDOUT_FILENO);
    return status;
}
