// Detached starts and the default handler.
#include "platform/shell/ShellExecution.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace nsh::shell;
namespace fs = std::filesystem;

std::string fakeProgram()
{
    return (nsh::test::binaryFolder() / "fake_ea_launcher").string();
}

// A file that can't be opened gives an empty text, not an error, so callers wait for the file
// first.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets a variable for one test and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        const char* old = std::getenv(name);
        // Keeps an unset variable apart from an empty one, so that the destructor removes the
        // first and restores the second.
        m_had = old != nullptr;
        m_old = old ? old : "";
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(ShellExecutionTest, ADetachedProgramHasItsOwnSessionAndNoneOfOurDescriptors)
{
    nsh::test::TempRoot root;
    ScopedVariable marker("NSH_TEST_DETACHED", "inherited");
    // Opened without O_CLOEXEC, so an ordinary exec would hand it on. It stays open until the
    // start has returned, or the check of the descriptor list would prove nothing.
    int leaked = open("/dev/zero", O_RDONLY);
    fs::path report = root.path() / "report";
    pid_t pid = -1;
    ASSERT_EQ(startDetached({fakeProgram(), "IdentityTo", report.string()}, &pid), 0);
    close(leaked);
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(nsh::test::waitForFile(report));
    std::string text = readFile(report);
    // The line ending belongs to the search, or session 12 would also be found in "sid=123". In
    // the same way "fds=0,1,2" matches only if no further descriptor follows.
    EXPECT_EQ(text.find("sid=" + std::to_string(getsid(0)) + "\r\n"), std::string::npos) << text;
    for (const char* line : {"fd0=/dev/null", "fd1=/dev/null", "fd2=/dev/null", "fds=0,1,2",
                             "env:NSH_TEST_DETACHED=inherited"})
        EXPECT_NE(text.find(std::string(line) + "\r\n"), std::string::npos) << line << "\n" << text;
}

TEST(ShellExecutionTest, AMissingProgramIsReported)
{
    nsh::test::TempRoot root;
    EXPECT_EQ(startDetached({(root.path() / "missing").string()}), ENOENT);
    // The search path now holds just an empty folder, so neither the bare name nor a desktop
    // opener can be found.
    ScopedVariable path("PATH", root.path().string());
    EXPECT_EQ(startDetached({"no-such-program"}), ENOENT);
    EXPECT_EQ(openWithDefaultHandler(root.path()), ENOENT); // a desktop without a handler
    EXPECT_EQ(startDetached({}), EINVAL);
}

TEST(ShellExecutionTest, TheDefaultHandlerGetsTheTargetAsOneWord)
{
    nsh::test::TempRoot root;
    fs::path bin = root.path() / "bin";
    fs::create_directory(bin);
    fs::create_symlink(fakeProgram(), bin / "xdg-open");
    ScopedVariable path("PATH", bin.string());
    fs::path record = root.path() / "opened";
    ScopedVariable recordVariable("FAKE_XDG_OPEN_RECORD", record.string());

    // Spaces and shell characters must arrive untouched, while a leading dash gets "./" in front
    // so that the handler can't take the target for an option.
    const std::pair<std::string, std::string> cases[] = {
        {"/media/E/My Files; rm -rf ~", "/media/E/My Files; rm -rf ~"},
        {"-rf", "./-rf"},
    };
    for (const auto& [target, expected] : cases) {
        // A record left from the case before would end the wait at once and be compared with the
        // wrong target.
        fs::remove(record);
        ASSERT_EQ(openWithDefaultHandler(target), 0);
        ASSERT_TRUE(nsh::test::waitForFile(record));
        EXPECT_EQ(readFile(record), expected);
    }
    EXPECT_EQ(openWithDefaultHandler(""), EINVAL);
}

} // namespace
