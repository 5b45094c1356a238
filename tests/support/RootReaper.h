// Ends every process still running under a test's NSH_ROOT: when the test's root goes, and also
// when the test process dies without unwinding (a crash, or the kill of a test that ran out of
// time), so a failing test leaves no service, machine or program behind.
#pragma once

#include "support/DetachedWatch.h"

#include <filesystem>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace nsh::test {

struct RootScan;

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
    std::unique_ptr<RootScan> m_scan;
    DetachedWatch m_watch;
};

// The processes whose environment holds NSH_ROOT=ROOT.
std::vector<pid_t> processesUnderRoot(const std::filesystem::path& root);

} // namespace nsh::test
