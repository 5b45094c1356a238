// nsh_simulator as its own process under the test's NSH_ROOT, started and stopped by the test, and
// its command line run to its end.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::test {

// Runs the program ARGV[0] with ARGV to its end; its exit status (-1 when it could not run or was
// killed), and its standard output in OUTPUT.
int runProgram(std::vector<std::string> argv, std::string* output = nullptr, bool quietErrors = false);

// Runs nsh_simulator with ARGUMENTS to its end; its exit status, and its standard output in OUTPUT.
int runSimulator(const std::vector<std::string>& arguments, std::string* output = nullptr, bool quietErrors = false);

class RunningSimulator {
public:
    // Serves MACHINE_FILE, its standard error appended to LOG; ready once status answers.
    RunningSimulator(std::filesystem::path machineFile, std::filesystem::path log);
    ~RunningSimulator() { stop(); }
    RunningSimulator(const RunningSimulator&) = delete;
    RunningSimulator& operator=(const RunningSimulator&) = delete;

    bool start();
    // SIGTERM, then the exit status; killed when it does not end by a generous deadline.
    int stop();
    bool isReady() const { return m_ready; }

private:
    std::filesystem::path m_machineFile;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace nsh::test
