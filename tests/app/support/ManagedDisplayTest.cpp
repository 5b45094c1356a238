// The managed display's start with a window manager that ends: a stand-in for openbox, first on
// PATH, ends with a message on its standard output the first times it is started and then runs the
// real one.
#include "app/support/ManagedDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first `fails` starts of openbox end at once; later ones are the real program.
class EndingManager {
public:
    explicit EndingManager(int fails)
    {
        char name[] = "/tmp/nsh-ending-manager-XXXXXX";
        m_folder = mkdtemp(name);
        const std::string real = fs::exists("/usr/bin/openbox") ? "/usr/bin/openbox" : "openbox";
        std::ofstream script(m_folder / "openbox");
        script << "#!/bin/sh\n"
               << "echo start >> '" << (m_folder / "starts").string() << "'\n"
               << "if [ \"$(wc -l < '" << (m_folder / "starts").string() << "')\" -le " << fails << " ]; then\n"
               << "  echo 'stand-in manager: cannot open the display'\n"
               << "  exit 3\n"
               << "fi\n"
               << "exec " << real << " \"$@\"\n";
        script.close();
        fs::permissions(m_folder / "openbox", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_path = path ? path : "/usr/bin:/bin";
        setenv("PATH", (m_folder.string() + ":" + m_path).c_str(), 1);
    }
    ~EndingManager()
    {
        setenv("PATH", m_path.c_str(), 1);
        fs::remove_all(m_folder);
    }
    int starts() const
    {
        const std::string lines = readAll(m_folder / "starts");
        return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    }

private:
    fs::path m_folder;
    std::string m_path;
};

TEST(ManagedDisplayTest, AManagerThatEndsIsStartedOnceMoreAndWhatItSaidIsKept)
{
    if (!nsh::test::ManagedDisplay::windowManagerInstalled())
        GTEST_SKIP() << "openbox or Xvfb is not installed: scripts/setup installs both";
    struct Case {
        int fails;
        bool runs;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE("the manager ends at its first " + std::to_string(c.fails) + " start(s)");
        EndingManager manager(c.fails);
        nsh::test::ManagedDisplay display;
        EXPECT_EQ(manager.starts(), 2);
        EXPECT_EQ(display.running(), c.runs) << display.failure;
        if (c.runs) {
            EXPECT_EQ(display.managerEnded(), "");
        } else {
            // Both starts' words, with the way the manager ended.
            const std::string said = "stand-in manager: cannot open the display";
            EXPECT_NE(display.failure.find("first start"), std::string::npos) << display.failure;
            EXPECT_NE(display.failure.find(said), std::string::npos) << display.failure;
            EXPECT_NE(display.failure.rfind(said), display.failure.find(said)) << display.failure;
            EXPECT_NE(display.failure.find("exit status 3"), std::string::npos) << display.failure;
        }
    }
}

} // namespace
