// A private NSH_ROOT for one test: a fresh temporary folder, set in the environment for the
// test's lifetime and removed with everything below it afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace nsh::test {

class RootReaper;

// Every process still running under the root when it goes is ended, and so are they when the test
// process dies before (see RootReaper). On the console user's side of a test (ConsoleUserSide.h)
// it is the root side's root.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
    bool m_adopted = false;
    std::unique_ptr<RootReaper> m_reaper;
};

// The folder of the test executables and of the programs they start.
std::filesystem::path binaryFolder();

} // namespace nsh::test
