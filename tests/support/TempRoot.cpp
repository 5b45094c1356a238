// TempRoot: mkdtemp under the system's temporary folder.
#include "support/TempRoot.h"

#include "support/ConsoleUserSide.h"
#include "support/RootReaper.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace nsh::test {

TempRoot::TempRoot()
{
    // The console user's side of a test walks the root its root side made: it neither makes one
    // nor removes it, and the root side's reaper ends what runs under it.
    if (onConsoleUserSide()) {
        if (const char* adopted = std::getenv("NSH_ROOT")) {
            m_path = adopted;
            m_adopted = true;
            return;
        }
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "nsh-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    if (const char* previous = std::getenv("NSH_ROOT")) {
        m_previous = previous;
        m_hadPrevious = true;
    }
    setenv("NSH_ROOT", m_path.c_str(), 1);
    m_reaper = std::make_unique<RootReaper>(m_path);
}

TempRoot::~TempRoot()
{
    if (m_adopted)
        return;
    m_reaper.reset();
    if (m_hadPrevious)
        setenv("NSH_ROOT", m_previous.c_str(), 1);
    else
        unsetenv("NSH_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path binaryFolder()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
}

} // namespace nsh::test
