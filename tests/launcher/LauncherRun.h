// Running the launcher program as its callers do: an argv vector, its answer bytes from standard
// output, its exit code.
#pragma once

#include "support/TempRoot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace nsh::launcher::test {

struct LauncherRun {
    int exitCode = -1;
    std::string output;
};

inline std::filesystem::path builtLauncher()
{
    return nsh::test::binaryFolder().parent_path() / "bin" / "nemro_ea_launcher";
}

// Runs the launcher (the built one unless another copy is named) with the words and waits for
// it; with closeOutput its standard output is closed.
inline LauncherRun runLauncher(const std::vector<std::string>& words, bool closeOutput = false,
                               const std::filesystem::path& launcher = builtLauncher())
{
    std::string program = launcher.string();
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

} // namespace nsh::launcher::test
