// The shell's special folders and the running program's own path.
#pragma once

#include <filesystem>

namespace nsh::shell {

// The desktop folder of the account that runs the program (its real uid). Not created when it is
// missing: callers that write there drop what they write.
std::filesystem::path desktopFolder();

// The full path of the running program's executable, read from the kernel; empty on failure.
std::filesystem::path modulePath();

// The folder that holds the running program, where its sibling programs and libraries live.
std::filesystem::path moduleFolder();

} // namespace nsh::shell
