// A private NSH_ROOT for one test: a fresh temporary folder, set in the environment for the
// test's lifetime and removed with everything below it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace nsh::test {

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
};

// The folder of the test executables and of the programs they start.
std::filesystem::path binaryFolder();

} // namespace nsh::test
