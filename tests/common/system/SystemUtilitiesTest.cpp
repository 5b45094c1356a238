// Size texts, path halves, UTF-8 conversion and temporary files.
#include "common/system/SystemUtilities.h"
#include "platform/shell/TempFiles.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The user's language for one test, through the environment a "C" thread follows.
class ScopedLanguage {
public:
    explicit ScopedLanguage(const char* locale)
    {
        // All three variables are cleared and then only LC_ALL is set, because an LC_MESSAGES or
        // LANG left over from the machine running the tests could otherwise mix into the language
        // under test.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            // The value is copied into a string because later setenv and unsetenv calls may
            // invalidate getenv's pointer. The flag keeps an unset variable apart from one set to
            // empty, so the destructor can restore either.
            m_saved.push_back({name, value ? value : "", value != nullptr});
            unsetenv(name);
        }
        setenv("LC_ALL", locale, 1);
    }
    ~ScopedLanguage()
    {
        for (const auto& s : m_saved) {
            if (s.had)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }

private:
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    };
    std::vector<Saved> m_saved;
};

struct SizeCase {
    uint64_t size;
    int base;
    // Index into the units, with 0 for bytes and 2 for MB, from which decimals appear: 1536 in
    // base 1024 gives 1.5KB with 1 here, but 2KB with 2.
    int firstUnitWithDecimals;
    // Drops trailing zeros from the decimals, so 1.40GB becomes 1.4GB and 1.00TB becomes 1TB.
    bool trim;
    const wchar_t* english;
    const wchar_t* french;
};

TEST(FormatByteSizeTest, EnglishAndFrenchUnits)
{
    const SizeCase cases[] = {
        {0, 1024, 2, true, L"0B", L"0 o"},
        {500, 1000, 8, true, L"500B", L"500 o"},
        {999, 1000, 0, false, L"999.00B", L"999.00 o"},
        {1000, 1000, 8, true, L"1KB", L"1 ko"},
        {1500000000ull, 1024, 2, true, L"1.4GB", L"1.4 Go"},
        {1500000000ull, 1024, 2, false, L"1.40GB", L"1.40 Go"},
        {1500000000ull, 1000, 8, true, L"2GB", L"2 Go"}, // no decimals below unit 8: 1.5 rounds
        {2000000000000ull, 1000, 8, true, L"2TB", L"2 To"},
        {1048576, 1024, 2, true, L"1MB", L"1 Mo"},
        {1153433600ull, 1024, 2, true, L"1.07GB", L"1.07 Go"},
        {3000000000000ull, 1024, 2, true, L"2.73TB", L"2.73 To"},
        {1099511627776ull, 1024, 2, true, L"1TB", L"1 To"},
        {1024, 1024, 1, true, L"1KB", L"1 ko"},
        {1536, 1024, 1, true, L"1.5KB", L"1.5 ko"},
        {1536, 1024, 2, true, L"2KB", L"2 ko"},
        {18446744073709551615ull, 1000, 2, true, L"18.45EB", L"18.45 Eo"},
        {18446744073709551615ull, 1024, 2, true, L"16EB", L"16 Eo"},
    };
    {
        // Each language has its own block, so the first environment is restored before the second
        // is set.
        ScopedLanguage english("en_GB.UTF-8");
        for (const auto& c : cases)
            EXPECT_EQ(formatByteSize(c.size, c.base, c.firstUnitWithDecimals, c.trim), c.english) << c.size;
    }
    {
        ScopedLanguage french("fr_FR.UTF-8");
        EXPECT_EQ(languageName(), L"French");
        for (const auto& c : cases)
            EXPECT_EQ(formatByteSize(c.size, c.base, c.firstUnitWithDecimals, c.trim), c.french) << c.size;
    }
    // The largest 64-bit size only reaches EB, index 6, so no call above can show index 8 and the
    // table is read directly. The French units carry their own leading space, the English ones
    // none.
    EXPECT_STREQ(sizeUnits[0][8], L"YB");
    EXPECT_STREQ(sizeUnits[1][8], L" Yo");
}

TEST(PathPartsTest, SplitAtTheLastSeparator)
{
    // The separator belongs to neither half: "/x" has an empty directory, not "/", and "a/b/" has
    // an empty file name. Without a separator the whole text is the file name.
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
        {L"/opt/nsh/bin/NemroStorageHub", L"/opt/nsh/bin", L"NemroStorageHub"},
        {L"/x", L"", L"x"},
        {L"x", L"", L"x"},
        {L"a/b/", L"a/b", L""},
        {L"", L"", L""},
    };
    for (const auto& [path, directory, file] : cases) {
        EXPECT_EQ(directoryPart(std::wstring_view(path)), directory) << path;
        EXPECT_EQ(fileNamePart(std::wstring_view(path)), file) << path;
    }
    EXPECT_EQ(directoryPart(std::string_view("/usr/bin/x")), "/usr/bin");
    EXPECT_EQ(fileNamePart(std::string_view("/usr/bin/x")), "x");
    // Tied to the name of the test executable: renaming it means changing this text.
    EXPECT_EQ(fileNamePart(moduleFilePath()), L"common_system_tests");
    EXPECT_EQ(directoryPart(moduleFilePath())[0], L'/');
}

TEST(WideToUtf8Test, EncodesUpToTheFirstNull)
{
    EXPECT_EQ(wideToUtf8(L"Caf\u00e9 \u20ac \U0001F600"), "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    // The explicit length 5 keeps the embedded null in the string; built from the literal alone,
    // it would already end after "ab".
    EXPECT_EQ(wideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(wideToUtf8(L""), "");
    // A lone surrogate has no UTF-8 form, so U+FFFD comes out in its place, as the bytes EF BF BD.
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

TEST(TempFileTest, ScriptFilesAreCreatedOpenAndPrivate)
{
    nsh::test::TempRoot root;
    std::string name;
    int fd = createTempFileA("KRVFormat.XXXXXX", &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::filesystem::path(name).parent_path(), nsh::shell::temporaryFolder()) << name;
    EXPECT_EQ(fileNamePart(std::string_view(name)).substr(0, 3), "KRV");
    EXPECT_TRUE(writeTextToFile(fd, "select disk 2\r\nclean\r\n"));
    // An empty text counts as success and adds nothing, as the content read back below shows.
    EXPECT_TRUE(writeTextToFile(fd, ""));
    close(fd);
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "select disk 2\r\nclean\r\n");
    struct stat st{};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(createTempFileA("KRV", nullptr), -1);
    EXPECT_FALSE(writeTextToFile(-1, "x"));
    // The descriptor is valid but cannot be written, so the false has to come from the write
    // itself failing.
    int readOnly = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(writeTextToFile(readOnly, "x"));
    close(readOnly);

    // The first file still exists, so the same template has to yield another name.
    std::string other = tempFileNameA("KRVFormat.XXXXXX");
    ASSERT_FALSE(other.empty());
    EXPECT_NE(other, name);
    EXPECT_EQ(std::filesystem::file_size(other), 0u); // made, empty, and left for the caller
    EXPECT_EQ(tempFileNameA("a/b"), "");
}

} // namespace
