// The shell's special folders and the running program's own path.
#pragma once

#include <filesystem>

namespace nsh::shell {

// The desktop folder of the account that runs the program (its real uid), as the desktop's own
// settings name it (XDG user dirs, else ~/Desktop). Not created by this call.
std::filesystem::path desktopFolder();

// The desktop folder, made (mode 0700) when it is missing; empty when it is missing and cannot be
// made, or when what stands at its name is not a folder.
std::filesystem::path ensureDesktopFolder();

// The full path of the running program's executable, read from the kernel; empty on failure.
std::filesystem::path modulePath();

// The folder that holds the running program, where its sibling programs and libraries live.
std::filesystem::path moduleFolder();

} // namespace nsh::shell
