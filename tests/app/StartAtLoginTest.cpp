// "Start at login" without a window: the autostart entry beside the Run value, its Exec value
// quoted by the Desktop Entry rules, and an entry that cannot be written reported as a failure
// that leaves the old value.
#include "app/NSHPreferencesWindow.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace r = nsh::registry;

fs::path autostartFolder()
{
    return nsh::paths::userHive(getuid()).parent_path().parent_path() / "autostart";
}

bool runValue(std::wstring* text = nullptr)
{
    r::RegistryKey key;
    std::wstring value;
    if (r::RegistryKey::open(r::Hive::CurrentUser, kRunKey, r::Access::Read, key) != r::Result::Success ||
        key.queryString(kStartupValue, value) != r::Result::Success)
        return false;
    if (text)
        *text = value;
    return true;
}

TEST(StartAtLoginTest, TheExecValueIsQuotedByTheDesktopEntryRules)
{
    struct Case {
        const char* program;
        const char* exec; // as it stands in the file
    } cases[] = {
        {"/opt/nsh/NemroStorageHubStatusItem", "\"/opt/nsh/NemroStorageHubStatusItem\""},
        {"/opt/my programs/item", "\"/opt/my programs/item\""},
        {"/opt/\"q\"/$HOME/`x`/item", "\"/opt/\\\\\"q\\\\\"/\\\\$HOME/\\\\`x\\\\`/item\""},
        {"/opt/a\\b/100%/item", "\"/opt/a\\\\\\\\b/100%%/item\""},
        {"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NSHPreferencesWindow::autostartExec(c.program), c.exec) << c.program;
}

TEST(StartAtLoginTest, AnEntryThatCannotBeWrittenFailsAndLeavesTheOldValue)
{
    nsh::test::TempRoot root;
    ASSERT_TRUE(NSHPreferencesWindow::setStartAtLogin(false));
    fs::path entry = autostartFolder() / "nemro-storage-hub-status-item.desktop";
    ASSERT_TRUE(NSHPreferencesWindow::setStartAtLogin(true));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\nExec=\"" + (fs::path(nsh::test::binaryFolder()) / "NemroStorageHubStatusItem").string() +
                              "\"\n"),
              std::string::npos)
        << text.str();
    ASSERT_TRUE(NSHPreferencesWindow::setStartAtLogin(false));
    EXPECT_FALSE(fs::exists(entry));

    // Something that is not a folder stands where the autostart folder belongs.
    fs::remove_all(autostartFolder());
    std::ofstream(autostartFolder()) << "not a folder";
    EXPECT_FALSE(NSHPreferencesWindow::setStartAtLogin(true));
    EXPECT_FALSE(runValue());
}

} // namespace
