// Machine-wide named mutexes: one holder per name across handles and processes, waits bounded in
// the host's own waits, a holder's end that lets the mutex go, and a folder only the system account
// and the administrators share.
#include "platform/setup/GlobalMutex.h"
#include "platform/setup/FakeDeviceInstaller.h"
#include "platform/setup/SetupApi.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/text/Utf8.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nsh::setup;
using nsh::test::FakeDeviceInstaller;

namespace {

constexpr uid_t kNobody = 65534;

// Another process that takes NAME (as UID when one is given) and holds it until told to end; it
// ends without giving the mutex back.
class HolderProcess {
public:
    explicit HolderProcess(const std::wstring& name, std::optional<uid_t> uid = std::nullopt)
    {
        if (pipe(m_taken) != 0 || pipe(m_end) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            char byte = 'n';
            if (!uid || (setgid(*uid) == 0 && setuid(*uid) == 0)) {
                MUTEX_HANDLE mutex = CreateMutexW(name);
                if (mutex && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0)
                    byte = 'y';
            }
            (void)!write(m_taken[1], &byte, 1);
            (void)!read(m_end[0], &byte, 1);
            _exit(0);
        }
        char byte = 0;
        m_took = m_pid > 0 && read(m_taken[0], &byte, 1) == 1 && byte == 'y';
    }
    ~HolderProcess()
    {
        end();
        for (int fd : {m_taken[0], m_taken[1], m_end[0], m_end[1]})
            if (fd >= 0)
                close(fd);
    }
    bool took() const { return m_took; }
    void end()
    {
        if (m_pid <= 0)
            return;
        (void)!write(m_end[1], "x", 1);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = 0;
    }

private:
    int m_taken[2] = {-1, -1};
    int m_end[2] = {-1, -1};
    pid_t m_pid = 0;
    bool m_took = false;
};

class GlobalMutexTest : public ::testing::Test {
protected:
    uint32_t slept() const { return std::accumulate(installer.sleeps.begin(), installer.sleeps.end(), 0u); }

    nsh::test::TempRoot root;
    FakeDeviceInstaller installer; // the process's waits, recorded and immediate
};

TEST_F(GlobalMutexTest, OnlyGlobalNamesWithoutFurtherFoldersAreMade)
{
    struct Case {
        const wchar_t* name;
        bool made;
    };
    const Case cases[] = {
        {L"Global\\TELMUCIN_Deduce_SCSI#DISK&VEN_NEMRO#4&1&ESATA-2", true},
        {L"Global\\a name of any length and letters: \u00e9\u4e2d", true},
        {L"TELMUCIN_Deduce", false}, // a session's own name: this subset has none
        {L"Global\\", false},
        {L"Global\\a\\b", false},
        {L"global\\a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << nsh::text::toUtf8(c.name));
        MUTEX_HANDLE mutex = CreateMutexW(c.name);
        EXPECT_EQ(mutex != nullptr, c.made);
        if (mutex)
            CloseHandle(mutex);
        else
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
}

TEST_F(GlobalMutexTest, OneHandleHoldsANameAtATimeAndOthersWaitTheirBound)
{
    const std::wstring name = L"Global\\disk \u00e9\u00fc\u4e2d";
    MUTEX_HANDLE first = CreateMutexW(name);
    MUTEX_HANDLE second = CreateMutexW(name);
    MUTEX_HANDLE other = CreateMutexW(L"Global\\disk B");
    ASSERT_TRUE(first && second && other);

    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(installer.sleeps.empty()) << "a free mutex is taken without waiting";
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0) << "another name is another mutex";

    struct Case {
        uint32_t bound;
        uint32_t slept;
    };
    for (Case c : {Case{0, 0}, Case{120, 120}, Case{1000, 1000}}) {
        SCOPED_TRACE(c.bound);
        installer.sleeps.clear();
        EXPECT_EQ(WaitForSingleObject(second, c.bound), WAIT_TIMEOUT);
        EXPECT_EQ(slept(), c.slept) << "the bound is counted in the process's waits";
    }

    // The holder's second wait counts: the mutex is free only when both are given back.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);

    // Closing a holding handle lets the mutex go.
    CloseHandle(second);
    MUTEX_HANDLE third = CreateMutexW(name);
    EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
    for (MUTEX_HANDLE h : {first, third, other})
        CloseHandle(h);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(GlobalMutexTest, AHolderInAnotherProcessKeepsTheNameUntilItEnds)
{
    HolderProcess holder(L"Global\\disk A");
    ASSERT_TRUE(holder.took());
    MUTEX_HANDLE mutex = CreateMutexW(L"Global\\disk A");
    ASSERT_TRUE(mutex);
    EXPECT_EQ(WaitForSingleObject(mutex, 200), WAIT_TIMEOUT);
    holder.end();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST_F(GlobalMutexTest, OnlyTheSystemAccountAndTheAdministratorsShareTheNames)
{
    // An ordinary account is refused, whoever made the folder.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        MUTEX_HANDLE mutex = CreateMutexW(L"Global\\disk A");
        _exit(!mutex && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    MUTEX_HANDLE mutex = CreateMutexW(L"Global\\disk A");
    ASSERT_TRUE(mutex);
    CloseHandle(mutex);
    struct stat st{};
    const auto folder = nsh::paths::globalObjectDirectory();
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, nsh::paths::systemAccountUid());

    // A folder another account planted there is not used.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(CreateMutexW(L"Global\\disk A"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The lock file of a name is opened as the file at its place, never through a link: a link there
// (to a file the system account would then take and lock) makes the open fail, and the file it
// points at is left as it was.
TEST_F(GlobalMutexTest, ALinkAtALockFilesPlaceIsNeverFollowed)
{
    MUTEX_HANDLE made = CreateMutexW(L"Global\\disk A");
    ASSERT_TRUE(made);
    CloseHandle(made);
    const auto folder = nsh::paths::globalObjectDirectory();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::filesystem::path target = root.path() / "elsewhere";
    std::ofstream(target) << "kept";
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    std::filesystem::remove(files.front());
    std::filesystem::create_symlink(target, files.front());

    EXPECT_EQ(CreateMutexW(L"Global\\disk A"), nullptr);
    EXPECT_NE(GetLastError(), NO_ERROR);
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "kept");
}

TEST_F(GlobalMutexTest, TheSystemAccountAndRootShareANameWhoeverMadeIt)
{
    // The root folder's owner stands for the system account: an ordinary uid, as when a person
    // runs the machine and the package's installer, beside root's programs.
    ASSERT_EQ(chown(root.path().c_str(), kNobody, kNobody), 0);
    MUTEX_HANDLE mutex = CreateMutexW(L"Global\\disk A"); // root makes the folder and the file
    ASSERT_TRUE(mutex);
    HolderProcess holder(L"Global\\disk A", kNobody);
    EXPECT_TRUE(holder.took()) << "the system account opens what root made";
    EXPECT_EQ(WaitForSingleObject(mutex, 100), WAIT_TIMEOUT) << "and holds the very mutex root waits for";
    holder.end();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

} // namespace
