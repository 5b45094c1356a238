// Starting programs the way the desktop shell does: detached from the caller, and opening
// documents and folders with the desktop's default handler.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::shell {

// Starts argv (argv[0] a path, or a name looked up in PATH) detached: in a session of its own,
// /dev/null for its standard streams, no descriptor of the caller, the caller's environment; the
// caller never waits for it. 0 when it runs (its pid in *pid when asked), else the error number.
int startDetached(const std::vector<std::string>& argv, pid_t* pid = nullptr);

// Opens a document or folder with the desktop's default handler ("xdg-open" from PATH), detached.
// 0 when the handler runs, else the error number (ENOENT when the desktop has no handler).
int openWithDefaultHandler(const std::filesystem::path& target);

// Opens a file with the shell's default verb: a program (an executable regular file) is started
// detached, without arguments; any other document or folder goes to the default handler. 0 when it
// runs, else the error number (ENOENT for a path that does not exist).
int shellOpen(const std::filesystem::path& target);

} // namespace nsh::shell
