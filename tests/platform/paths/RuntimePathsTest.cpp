// Run-time locations and the escaping of names that become file names.
#include "platform/paths/RuntimePaths.h"
#include "platform/shell/ShellFolders.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace nsh;

// Each location is compared with a path built by hand from the temporary root, so moving any
// folder in the layout has to be matched here.
TEST(RuntimePathsTest, EverythingLivesBelowTheRoot)
{
    // Declared first because every expected path below is built on this root.
    test::TempRoot root;
    const auto& r = root.path();
    uid_t uid = getuid();
    std::string u = std::to_string(uid);
    EXPECT_EQ(paths::pipeDirectory(), r / "run/pipe");
    EXPECT_EQ(paths::userRunDirectory(uid), r / ("run/user-" + u));
    EXPECT_EQ(paths::simulatorSocket(), r / "run/simulator");
    EXPECT_EQ(paths::globalObjectDirectory(), r / "run/global");
    EXPECT_EQ(paths::machineHive(), r / "registry/machine.sqlite");
    EXPECT_EQ(paths::userHive(uid), r / "home" / u / ".config/nemro-storage-hub/registry.sqlite");
    EXPECT_EQ(paths::userHomeDirectory(uid), r / "home" / u);
    EXPECT_EQ(paths::serviceDataDirectory(), r / "var");
    EXPECT_EQ(paths::machineDirectory(), r / "machine");
    EXPECT_EQ(shell::desktopFolder(), r / "home" / u / "Desktop");
    // Asking for the desktop folder only names it; nothing is created on disk.
    EXPECT_FALSE(std::filesystem::exists(shell::desktopFolder()));
    // Expected for whichever uid runs the tests, root or not.
    EXPECT_TRUE(paths::isSystemAccount(getuid()));
}

TEST(RuntimePathsTest, NamesAreEscapedOrRefused)
{
    // A byte that is escaped becomes a percent sign and two uppercase hex digits, so 0xFF gives
    // %FF. Dots stay as they are: "../x" is harmless once its slash is %2F.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"com.nemro.storagehub.service.dispatcherroot", "com.nemro.storagehub.service.dispatcherroot"},
        {"NemroStorageHub:2816", "NemroStorageHub:2816"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"a b\xff", "a%20b%FF"},
        {std::string(100, 'n'), std::string(100, 'n')},
    };
    for (const auto& [name, escaped] : kept)
        EXPECT_EQ(paths::escapeName(name), escaped) << name;
    // The limit of 100 counts the escaped length: 34 slashes grow to 34 * 3 = 102 characters and
    // are refused, though the name itself is short.
    for (const std::string& refused : {std::string(), std::string("."), std::string(".."), std::string(101, 'n'),
                                      std::string(34, '/')})
        EXPECT_EQ(paths::escapeName(refused), std::nullopt) << refused;
}

TEST(RuntimePathsTest, ModulePathIsTheRunningProgram)
{
    // Tied to the test executable's name, so renaming that target breaks this check.
    EXPECT_EQ(shell::modulePath().filename(), "platform_paths_tests");
    EXPECT_EQ(shell::moduleFolder(), test::binaryFolder());
}
