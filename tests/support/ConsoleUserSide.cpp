// ConsoleUserRun: the test program forked and executed again as the account, one JSON request and
// answer at a time over a stream socket, each framed by its length.
#include "support/ConsoleUserSide.h"

#include "support/RunningSimulator.h"
#include "support/WriteAll.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nsh::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChannelVariable = "NSH_TEST_ROOT_SIDE_FD";
constexpr const char* kWorkVariable = "NSH_TEST_USER_WORK";
// A request or answer larger than this is a fault of the side that sent it.
constexpr uint32_t kMaxFrame = 16u << 20;

bool readAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendFrame(int fd, const nlohmann::json& value)
{
    const std::string text = value.dump();
    const uint32_t size = static_cast<uint32_t>(text.size());
    return writeAll(fd, &size, sizeof size) && writeAll(fd, text.data(), text.size());
}

// False at the other side's end or on a frame that is not one.
bool receiveFrame(int fd, nlohmann::json& value)
{
    uint32_t size = 0;
    if (!readAll(fd, &size, sizeof size) || size > kMaxFrame)
        return false;
    std::string text(size, '\0');
    if (!readAll(fd, text.data(), size))
        return false;
    value = nlohmann::json::parse(text, nullptr, false);
    return !value.is_discarded();
}

// The channel of the user's side, kept from its programs: -1 on the root side.
int channel()
{
    static const int fd = [] {
        const char* value = std::getenv(kChannelVariable);
        if (value == nullptr)
            return -1;
        const int number = std::atoi(value);
        if (number < 0 || ::fcntl(number, F_SETFD, FD_CLOEXEC) != 0)
            return -1;
        return number;
    }();
    return fd;
}

std::string currentTestName()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
}

bool startsWith(const char* entry, const std::string& name)
{
    return std::string(entry).rfind(name + "=", 0) == 0;
}

} // namespace

bool onConsoleUserSide()
{
    return channel() >= 0;
}

nlohmann::json askRootSide(const nlohmann::json& request)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    nlohmann::json answer = nlohmann::json::object();
    if (channel() < 0 || !sendFrame(channel(), request) || !receiveFrame(channel(), answer) || !answer.is_object())
        return nlohmann::json::object();
    return answer;
}

fs::path consoleUserWorkFolder()
{
    const char* work = std::getenv(kWorkVariable);
    return onConsoleUserSide() && work ? fs::path(work) : fs::path();
}

ConsoleUserRun::ConsoleUserRun(const TestAccount& account, const fs::path& root) : m_account(account), m_root(root)
{
    if (!m_account.valid())
        return;
    m_work = m_root / ("work-" + m_account.name());
    std::error_code error;
    fs::create_directory(m_work, error);
    ::chmod(m_work.c_str(), 0700);
    if (::chown(m_work.c_str(), m_account.uid(), m_account.gid()) != 0)
        m_work.clear();
}

ConsoleUserRun::Outcome ConsoleUserRun::walk(const Handler& handler, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return Outcome::Failed;
    };
    if (!m_account.valid() || m_work.empty())
        return fail("no account for the console user");
    // Every user walks into the root, as into the system's own folders; what is below it keeps
    // the modes its makers gave it.
    if (::chmod(m_root.c_str(), 0755) != 0)
        return fail("the test's root cannot be opened to the user");
    const std::string test = currentTestName();
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (test.empty() || length <= 0)
        return fail("no test or program to run again");
    self[length] = '\0';

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail("no socket pair");

    // The user's own environment: its name and home, a runtime folder of its own, nothing that
    // points at root's files (its bus, its display cookie, the runner's report file).
    const fs::path home = m_root / "home" / std::to_string(m_account.uid());
    const fs::path runtime = m_work / "runtime";
    std::error_code error;
    fs::create_directory(runtime, error);
    ::chmod(runtime.c_str(), 0700);
    std::vector<std::string> environment;
    const std::vector<std::string> dropped{"HOME", "USER", "LOGNAME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                           "XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS",
                                           "XAUTHORITY", "GTEST_OUTPUT", "GTEST_SHARD_INDEX",
                                           "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", kChannelVariable,
                                           kWorkVariable};
    for (char** entry = environ; *entry; ++entry) {
        bool drop = false;
        for (const std::string& name : dropped)
            drop = drop || startsWith(*entry, name);
        if (!drop)
            environment.emplace_back(*entry);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("USER=" + m_account.name());
    environment.push_back("LOGNAME=" + m_account.name());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back(std::string(kChannelVariable) + "=" + std::to_string(ends[1]));
    environment.push_back(std::string(kWorkVariable) + "=" + m_work.string());
    // A display that wants a cookie gets the user a copy of root's, in the user's own folder.
    if (const char* cookie = std::getenv("XAUTHORITY"); cookie && fs::is_regular_file(cookie, error)) {
        const fs::path copy = runtime / "Xauthority";
        if (fs::copy_file(cookie, copy, fs::copy_options::overwrite_existing, error) &&
            ::chown(copy.c_str(), m_account.uid(), m_account.gid()) == 0)
            environment.push_back("XAUTHORITY=" + copy.string());
    }
    ::chown(runtime.c_str(), m_account.uid(), m_account.gid());

    // Its report says whether the test ran there at all, and how it ended.
    const fs::path report = m_work / "walk.json";
    fs::remove(report, error);
    std::vector<std::string> arguments{self, "--gtest_filter=" + test, "--gtest_output=json:" + report.string()};
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const uid_t uid = m_account.uid();
    const gid_t gid = m_account.gid();
    const std::string work = m_work.string();

    const pid_t child = ::fork();
    if (child == 0) {
        // Only the account's own group stays: none of root's supplementary groups.
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::chdir(work.c_str()) != 0)
            ::_exit(120);
        ::fcntl(ends[1], F_SETFD, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return fail("no fork");
    }

    nlohmann::json request;
    while (receiveFrame(ends[0], request)) {
        nlohmann::json answer = nlohmann::json::object();
        if (request.value("op", "") == "simulator") {
            std::string output;
            const int status = runSimulator(request.value("arguments", std::vector<std::string>{}), &output);
            answer = {{"ok", true}, {"status", status}, {"output", output}};
        } else if (handler) {
            answer = handler(request);
        }
        if (!sendFrame(ends[0], answer))
            break;
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(WIFEXITED(status) ? "the user's side ended with status " + std::to_string(WEXITSTATUS(status))
                                      : "the user's side was ended by signal " + std::to_string(WTERMSIG(status)));
    std::ifstream in(report);
    const nlohmann::json result = nlohmann::json::parse(in, nullptr, false);
    if (result.is_discarded() || result.value("tests", 0) != 1)
        return fail("the user's side ran no test " + test);
    const nlohmann::json& ran = result["testsuites"][0]["testsuite"][0];
    if (ran.value("result", "") == "SKIPPED") {
        if (why)
            *why = "skipped on the user's side";
        return Outcome::Skipped;
    }
    return ran.contains("failures") ? fail("the user's side failed") : Outcome::Passed;
}

} // namespace nsh::test
