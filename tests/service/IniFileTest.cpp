// IniFile: section boundaries, line ends, and a reader that never creates its file.
#include "service/IniFile.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

std::string write(const nsh::test::TempRoot& root, const std::string& content)
{
    std::string path = (root.path() / "products.ini").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(IniFileTest, SectionsAndLineEnds)
{
    nsh::test::TempRoot root;
    struct Case {
        const char* content;
        std::vector<std::string> expected;
    } cases[] = {
        {"[meld]\n1029\r\n102a\r\n[other]\nffff\n", {"1029", "102a"}},
        {"[Meld]\n1029\n", {}},
        {"[meld] \n1029\n", {}},
        {"[other]\n1\n[meld]\n1029\n102b", {"1029", "102b"}},
        {"[meld]\n1029\n\n102a\n", {"1029", "", "102a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        IniFile file(write(root, c.content));
        EXPECT_EQ(file.readSection("meld"), c.expected) << c.content;
        // A second read rewinds and gives the same lines.
        EXPECT_EQ(file.readSection("meld"), c.expected) << c.content;
    }
}

TEST(IniFileTest, MissingFileIsNotCreated)
{
    nsh::test::TempRoot root;
    auto path = root.path() / "absent.ini";
    IniFile file(path.string());
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.readSection("meld").empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(IniFileTest, OverlongLineEndsTheReading)
{
    nsh::test::TempRoot root;
    std::string longLine(3000, 'x');
    IniFile file(write(root, "[meld]\n" + longLine + "\nafter\n"));
    auto lines = file.readSection("meld");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), IniFile::kMaxLineLength);
}

// Lines that just fit the limit, with either line end, are whole lines: the reading goes on and
// no empty line appears from a line end split off.
TEST(IniFileTest, LinesAtTheLimitKeepTheLinesAfterThem)
{
    nsh::test::TempRoot root;
    const std::string full(IniFile::kMaxLineLength, 'x');
    const std::string almost(IniFile::kMaxLineLength - 1, 'y');
    struct Case {
        std::string content;
        std::vector<std::string> expected;
    } cases[] = {
        {"[meld]\n" + full + "\nafter\n", {full, "after"}},
        {"[meld]\n" + full + "\r\nafter\n", {full, "after"}},
        {"[meld]\n" + almost + "\r\nafter\n", {almost, "after"}},
        {"[meld]\n" + almost + "\r\n[other]\nno\n", {almost}},
        {"[meld]\n" + full, {full}},
        {"[meld]\n" + full + "z\nafter\n", {full}},
    };
    for (const Case& c : cases) {
        IniFile file(write(root, c.content));
        auto lines = file.readSection("meld");
        ASSERT_EQ(lines.size(), c.expected.size()) << c.content.size();
        EXPECT_TRUE(lines == c.expected) << c.content.size();
    }
}

} // namespace
