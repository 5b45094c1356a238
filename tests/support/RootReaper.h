// Ends every process still running under a test's NSH_ROOT: when the test's root goes, and also
// when the test process dies without unwinding (a crash, or the kill of a test that ran out of
// time), so a failing test leaves no service, machine or program behind.
#pragma once

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace nsh::test {

class RootReaper {
public:
    // Watches ROOT from a process of its own that is no child of the test (a kill of the test's
    // process tree does not reach it).
    explicit RootReaper(const std::filesystem::path& root);
    // Ends what still runs under the root and waits until it has.
    ~RootReaper();
    RootReaper(const RootReaper&) = delete;
    RootReaper& operator=(const RootReaper&) = delete;

private:
    int m_order = -1; // written to (or closed, by the test's death) when the processes are to end
    int m_done = -1;  // closed by the watcher once they have ended
};

// The processes whose environment holds NSH_ROOT=ROOT.
std::vector<pid_t> processesUnderRoot(const std::filesystem::path& root);

} // namespace nsh::test
