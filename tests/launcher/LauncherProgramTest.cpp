// The launcher program itself: answer bytes with CR LF, exit codes, one command per start.
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct LauncherRun {
    int exitCode = -1;
    std::string output;
};

// Runs the launcher with the words; with closeOutput its standard output is closed.
LauncherRun runLauncher(const std::vector<std::string>& words, bool closeOutput = false)
{
    std::string program = (nsh::test::binaryFolder().parent_path() / "bin" / "nemro_ea_launcher").string();
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies(words);
    for (auto& w : copies)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeOutput)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    LauncherRun run;
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(LauncherProgramTest, AnswersEndInCrLfAndTheExitCodeIsZero)
{
    nsh::test::TempRoot root;
    struct Case {
        std::vector<std::string> words;
        std::string output;
    } cases[] = {
        {{}, ""},
        {{"SetEcoStatus", "SN 1", "1", "10"}, "*OK*\r\n"},
        {{"GetEcoStatus", "SN 1"}, "*OK*\r\n1\r\n10\r\n"},
        {{"GetButtonStatus", "SN 1"}, "*OK*\r\n\r\n"},
        {{"getecostatus", "SN 1"}, ""},
        {{"SetEcoStatus", "SN 1"}, "*FAILED*\r\n"},
        {{"GetActionsList"}, "com.nemro.EventsActions.storagehub\r\ncom.Nemro.EventsActions.CustomAction\r\n"},
        {{"GetActionDetails", "com.Nemro.EventsActions.CustomAction"}, "*OK*\r\nCustom Action\r\n\r\ntrue\r\n"},
        {{"GetBlinkPreference"}, "*OK*\r\n"},
        // One command per start: the second command word is only an ignored argument.
        {{"GetBlinkPreference", "GetActionsList"}, "*OK*\r\n"},
    };
    for (const Case& c : cases) {
        LauncherRun run = runLauncher(c.words);
        EXPECT_EQ(run.exitCode, 0) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(run.output, c.output) << (c.words.empty() ? "" : c.words[0]);
    }
}

TEST(LauncherProgramTest, WithoutStandardOutputNothingRuns)
{
    nsh::test::TempRoot root;
    LauncherRun closed = runLauncher({"SetEcoStatus", "SN9", "1", "10"}, true);
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_EQ(runLauncher({"GetEcoStatus", "SN9"}).output, "*OK*\r\n\r\n\r\n");
}

} // namespace
