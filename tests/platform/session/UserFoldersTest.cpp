// The folders a logon makes for its user below NSH_ROOT, against another user (uid 65534) who acts
// between each two calls of the maker at the user's names, as a loop of its own would at its
// luckiest: whenever a name is free, it takes it again.
#include "platform/paths/RuntimePaths.h"
#include "platform/session/UserFolders.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4402;

// Plants at the path ("folder PATH", "link PATH" or "file PATH") when nothing is there; 0 when
// something is there afterwards (the agent's own or not), else errno.
int plantWhenFree(const std::string& what)
{
    const std::string kind = what.substr(0, what.find(' '));
    const fs::path at = what.substr(what.find(' ') + 1);
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0)
        return 0;
    int made = 0;
    if (kind == "folder") {
        made = ::mkdir(at.c_str(), 0777);
        if (made == 0)
            std::ofstream(at / "planted") << "planted";
    } else if (kind == "link") {
        made = ::symlink("/", at.c_str());
    } else {
        made = ::close(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    }
    return made == 0 || errno == EEXIST ? 0 : errno;
}

class UserFoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "making another user's folders needs root";
        // The root belongs to the system account, and every user may walk into it.
        fs::permissions(root.path(), fs::perms(0755));
    }
    void TearDown() override { nsh::session::setFolderStepHook({}); }

    static std::vector<fs::path> entriesStartingWith(const fs::path& folder, const std::string& prefix)
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    // Forked before the test starts any thread.
    nsh::test::OtherUserAgent other{65534, {plantWhenFree}};
    nsh::test::TempRoot root;
};

TEST_F(UserFoldersTest, AnotherUserWhoTakesTheNameWheneverItIsFreeNeverKeepsTheUsersFolderFromIt)
{
    const fs::path names[] = {nsh::paths::userHomeDirectory(kUser), nsh::paths::userTempDirectory(kUser)};
    for (const char* kind : {"folder", "link", "file"}) {
        SCOPED_TRACE(kind);
        for (const fs::path& name : names)
            fs::remove_all(name);
        // The other user is there first, and takes the shared names again after every step.
        bool planted = false;
        nsh::session::setFolderStepHook([&](const fs::path& folder) {
            if (folder.parent_path().filename() != "run") {
                EXPECT_EQ(other.run(0, std::string(kind) + " " + folder.string()), 0);
            }
            planted = true;
        });
        fs::create_directory(root.path() / "home");
        fs::create_directory(root.path() / "tmp");
        for (const fs::path& name : names) {
            fs::permissions(name.parent_path(), fs::perms(01777));
            ASSERT_EQ(other.run(0, std::string(kind) + " " + name.string()), 0);
        }

        std::string error;
        EXPECT_TRUE(nsh::session::prepareUserFolders(kUser, kUser, error)) << error;
        EXPECT_TRUE(planted);
        nsh::session::setFolderStepHook({});
        for (const fs::path& name : names) {
            struct stat st{};
            ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
            EXPECT_EQ(st.st_uid, kUser) << name;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
            // What the other user planted is kept whole beside it, and no half-made folder is left.
            EXPECT_EQ(entriesStartingWith(name.parent_path(), "#aside.").size(), 1u) << name;
            EXPECT_TRUE(entriesStartingWith(name.parent_path(), "#new.").empty()) << name;
            for (const fs::path& aside : entriesStartingWith(name.parent_path(), "#aside."))
                fs::remove_all(aside);
        }
    }
}

// The logon makes the shared pipe folder too: below run/, which only the system account may write
// to, a program that the user starts before the service ever ran could not make it, nor its pipe.
TEST_F(UserFoldersTest, TheLogonMakesTheSharedPipeFolderThatEveryUserMayCreateIn)
{
    std::string error;
    ASSERT_TRUE(nsh::session::prepareUserFolders(kUser, kUser, error)) << error;
    const fs::path pipes = nsh::paths::pipeDirectory();
    struct stat st{};
    ASSERT_EQ(::lstat(pipes.c_str(), &st), 0) << pipes;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // Another ordinary user makes its own entry there.
    const fs::path own = pipes / "Program:1";
    ASSERT_EQ(other.run(0, "file " + own.string()), 0);
    ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
    EXPECT_EQ(st.st_uid, 65534u);
}

} // namespace
