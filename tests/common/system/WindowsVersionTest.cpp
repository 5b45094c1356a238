// The version code table and the once-per-process query of the machine's version.
#include "common/system/WindowsVersion.h"
#include "platform/registry/RegistryKey.h"
#include "platform/system/OsVersion.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

struct CodeCase {
    uint32_t platform, major, minor, build;
    WindowsVersionCode code;
};

TEST(WindowsVersionTest, TheCodeTable)
{
    // Rows sit on both sides of each build limit: for 4.10, build 1997 gives 0, 1998 gives 4, 1999
    // to 2182 give 5 and 2183 gives 6. Platform 3 gives 201 whatever the version, and platforms 0
    // and 4 give 0.
    const CodeCase cases[] = {
        {1, 4, 0, 950, 1},      {1, 4, 0, 951, 2},     {1, 4, 3, 1080, 2},   {1, 4, 0, 1081, 3},
        {1, 4, 5, 900, 0},      {1, 4, 9, 949, 0},     {1, 4, 10, 1998, 4},  {1, 4, 10, 1999, 5},
        {1, 4, 10, 2182, 5},    {1, 4, 10, 2183, 6},   {1, 4, 10, 1997, 0},  {1, 4, 90, 3000, 7},
        {1, 4, 50, 1998, 0},    {1, 5, 0, 950, 0},     {1, 3, 10, 1998, 0},
        // Only the low 16 bits of the build count: 4.10 in the high half, 1998 in the low.
        {1, 4, 10, (4u << 24) | (10u << 16) | 1998u, 4},
        {2, 3, 51, 1057, 101},  {2, 4, 0, 1381, 102},  {2, 5, 0, 2195, 103}, {2, 5, 1, 2600, 104},
        {2, 5, 2, 3790, 105},   {2, 6, 0, 6002, 106},  {2, 6, 1, 7601, 107}, {2, 6, 2, 9200, 0},
        {2, 6, 3, 9600, 0},     {2, 10, 0, 19045, 0},  {2, 3, 50, 0, 0},     {2, 5, 3, 0, 0},
        {3, 0, 0, 0, 201},      {3, 7, 9, 1, 201},     {0, 6, 1, 7601, 0},   {4, 6, 1, 7601, 0},
    };
    for (const auto& c : cases) {
        // The record takes the platform last, while CodeCase lists it first.
        WindowsVersionRecord record{c.major, c.minor, c.build, c.platform};
        EXPECT_EQ(WindowsVersion::codeOf(record), c.code)
            << "platform " << c.platform << " version " << c.major << "." << c.minor << " build " << c.build;
    }
    // The comparisons callers make: 6.2 and later look like an older system to every one of them.
    int later = WindowsVersion::codeOf({6, 2, 9200, 2});
    // The code for 6.2 is 0, the same as for an unknown system, which is why it falls below each
    // limit.
    EXPECT_FALSE(later > 105);
    EXPECT_FALSE(later == 104 || later == 105);
    EXPECT_TRUE(later <= 106);
    int seven = WindowsVersion::codeOf({6, 1, 7601, 2});
    EXPECT_TRUE(seven > 105 && seven > 106);
}

class WindowsVersionQueryTest : public ::testing::Test {
protected:
    // The query result is shared by the whole process, so it is cleared before and after each
    // test; otherwise a version read by one test would answer for the next.
    void SetUp() override { WindowsVersion::resetForTesting(); }
    void TearDown() override { WindowsVersion::resetForTesting(); }

    // A failed assertion here leaves only this helper, and the calling test runs on.
    void setVersion(const wchar_t* text)
    {
        using namespace nsh::registry;
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, nsh::system::kCurrentVersionKey, key), Result::Success);
        ASSERT_EQ(key.setString(nsh::system::kCurrentVersionValue, text), Result::Success);
    }

    nsh::test::TempRoot root;
};

TEST_F(WindowsVersionQueryTest, AMachineWithoutTheSettingIs61)
{
    EXPECT_EQ(WindowsVersion::code(), 0); // not queried yet: code() never queries
    // Constructing an object is what runs the query; with no version stored, it settles on 6.1,
    // code 107.
    WindowsVersion version;
    EXPECT_TRUE(WindowsVersion::isQueried());
    EXPECT_EQ(WindowsVersion::code(), 107);
}

TEST_F(WindowsVersionQueryTest, TheVersionIsReadOncePerProcess)
{
    setVersion(L"5.2");
    WindowsVersion first;
    EXPECT_EQ(WindowsVersion::code(), 105);
    // The changed setting has no effect: the second object finds the query done, so the code stays
    // 105 and the count 1.
    setVersion(L"6.0");
    WindowsVersion second;
    EXPECT_EQ(WindowsVersion::code(), 105);
    EXPECT_EQ(WindowsVersion::queryCount(), 1);
}

TEST_F(WindowsVersionQueryTest, AFailedQueryIsTriedAgain)
{
    // Text that is no version number makes the query fail. Code 0 also stands for unlisted
    // versions, so isQueried is what shows the failure.
    setVersion(L"six point one");
    WindowsVersion first;
    EXPECT_FALSE(WindowsVersion::isQueried());
    EXPECT_EQ(WindowsVersion::code(), 0);
    setVersion(L"6.0");
    WindowsVersion second;
    EXPECT_EQ(WindowsVersion::code(), 106);
    // The failed attempt counts too: one failure and one success make 2.
    EXPECT_EQ(WindowsVersion::queryCount(), 2);
}

} // namespace
