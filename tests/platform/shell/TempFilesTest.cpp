// Temporary files: a private folder of the caller's own, files made exclusively with mode 0600,
// and folders planted in the private folder's place are refused.
#include "platform/shell/TempFiles.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace nsh::shell;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path)
{
    // lstat looks at the entry itself, so a link in a folder's place would show its own mode. If
    // the call fails, the zeroed structure yields mode 0.
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(TempFilesTest, FilesAreMadeExclusivelyInAPrivateFolder)
{
    nsh::test::TempRoot root;
    // The call also creates the folder, which is why its mode can be checked straight away.
    fs::path folder = temporaryFolder();
    // The system account's folder is below its data folder, where nobody else creates entries.
    EXPECT_EQ(folder, root.path() / "var" / "tmp");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()) & 022, 0u);

    std::string first;
    // Only the first three characters of the prefix reach the name: KRV, then one to four hex
    // digits and ".tmp".
    int fd = createTemporaryFile("KRVFormat.XXXXXX", first);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs::path(first).parent_path(), folder);
    EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(), std::regex("KRV[0-9A-F]{1,4}\\.tmp")))
        << first;
    EXPECT_EQ(modeOf(first), 0600u);
    EXPECT_EQ(fs::file_size(first), 0u);
    ASSERT_EQ(write(fd, "select disk 1\r\n", 15), 15);
    close(fd);
    EXPECT_EQ(fs::file_size(first), 15u);

    std::string second;
    // A prefix shorter than three characters is used as it is.
    fd = createTemporaryFile("KR", second);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(second).filename().string().substr(0, 2), "KR");
    EXPECT_EQ(fs::file_size(first), 15u); // the first file is left alone
}

TEST(TempFilesTest, AnotherUsersFolderIsItsOwnInTheSharedFolder)
{
    nsh::test::TempRoot root;
    // The other user must be able to pass through the root to reach the shared folder below it.
    fs::permissions(root.path(), fs::perms(0755));
    // Each return value names the check that failed: 1 the path, 2 the owner or mode of the user's
    // folder, 3 the mode of the shared folder, which needs the sticky bit (01777) so that users
    // can't remove each other's entries.
    nsh::test::OtherUserAgent nobody(65534, {[](const std::string& expected) {
        fs::path folder = temporaryFolder();
        if (folder != fs::path(expected))
            return 1;
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0 || st.st_uid != 65534 || (st.st_mode & 07777) != 0700)
            return 2;
        if (::lstat(folder.parent_path().c_str(), &st) != 0 || (st.st_mode & 07777) != 01777)
            return 3;
        return 0;
    }});
    ASSERT_FALSE(temporaryFolder().empty()); // the system account makes the shared folder
    EXPECT_EQ(nobody.run(0, (root.path() / "tmp" / "user-65534").string()), 0);
}

TEST(TempFilesTest, APrefixCannotLeaveTheFolder)
{
    nsh::test::TempRoot root;
    // Starts non-empty to show that a failed call clears the name, leaving no stale path to be
    // used by mistake.
    std::string name = "unchanged";
    EXPECT_EQ(createTemporaryFile("../x", name), -1);
    EXPECT_EQ(name, "");
    EXPECT_EQ(createTemporaryFile("a/b", name), -1);
}

TEST(TempFilesTest, AFolderPlantedInItsPlaceIsRefused)
{
    nsh::test::TempRoot root;
    fs::path folder = temporaryFolder();
    ASSERT_FALSE(folder.empty());
    fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directory(elsewhere);

    // remove() takes only an empty folder, so nothing may be created in it before this step.
    fs::remove(folder);
    fs::create_directory_symlink(elsewhere, folder);
    std::string name;
    EXPECT_TRUE(temporaryFolder().empty());
    EXPECT_EQ(createTemporaryFile("KRV", name), -1);
    // A refusal that came after the file was made would leave it behind the link, so the target is
    // checked too.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Removes the link itself; the folder it points to stays.
    fs::remove(folder);
    fs::create_directory(folder);
    // Set explicitly because the umask would narrow the mode of a newly created folder.
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(temporaryFolder(), folder); // our own folder, narrowed
    EXPECT_EQ(modeOf(folder), 0700u);

    // Only root can give a folder away. Its mode is 0700 by now, so the foreign owner alone must
    // be enough for a refusal.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(temporaryFolder().empty());
    }
}

} // namespace
