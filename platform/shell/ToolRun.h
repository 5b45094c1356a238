// Running one of the system's tools to its end: started from an argument vector (never through a
// shell), waited for with a generous time-out, its standard output collected.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::shell {

struct ToolRun {
    bool started = false;  // false: the program could not be run (missing, not executable ...)
    bool timedOut = false; // it ran past the time-out and was killed
    int exitCode = -1;     // its exit status when it ended by itself; -1 when killed by a signal
    int startError = 0;    // the error number of a failed start
    std::string output;    // its standard output, at most kMaxToolOutput bytes

    // True when the tool ran and ended with exit code 0.
    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

inline constexpr size_t kMaxToolOutput = 64 * 1024;
// The tools run for minutes on a large disk; their callers wait this long before they give up.
inline constexpr std::chrono::milliseconds kDefaultToolTimeout = std::chrono::minutes(30);

// The switch of the partitioning and format tools that names the one disk a run may touch, by its
// interface path: "/disk:\\?\USBSTOR#...". Each request the tool makes of the machine names that
// disk, and the machine refuses a request whose disk is another disk by then.
inline constexpr std::string_view kDiskIdentitySwitch = "/disk:";

// Runs program with the arguments and waits for it. The child gets the caller's environment, no
// standard input and no descriptor of the caller but the pipe of its standard output.
ToolRun runTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout = kDefaultToolTimeout);

// Where the system's tools ("diskpart", "format") are found: beside the running program, unless a
// folder was set (tests run from a folder of their own).
std::filesystem::path toolProgram(const std::string& name);
// The system folder: the folder of the system's tools and consoles ("diskmgmt.msc").
std::filesystem::path systemFolder();
void setToolFolder(const std::filesystem::path& folder);

} // namespace nsh::shell
