// The machine's version and code page settings, the code page conversions, the thread's
// language and the semaphore.
#include "platform/registry/RegistryKey.h"
#include "platform/system/AnsiCodePage.h"
#include "platform/system/Locale.h"
#include "platform/system/OsVersion.h"
#include "platform/system/SecretMemory.h"
#include "platform/system/Semaphore.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace nsh::registry;
using namespace nsh::system;

void setMachineString(const wchar_t* path, const wchar_t* name, const wchar_t* value)
{
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, path, key), Result::Success);
    ASSERT_EQ(key.setString(name, value), Result::Success);
}

TEST(OsVersionTest, TheMachineSettingWithItsDefault)
{
    nsh::test::TempRoot root;
    OsVersionInfo info;
    ASSERT_TRUE(queryOsVersion(info));
    EXPECT_EQ(info.major, 6u);
    EXPECT_EQ(info.minor, 1u);
    EXPECT_EQ(info.platformId, kPlatformNt);

    setMachineString(kCurrentVersionKey, kCurrentVersionValue, L"5.2");
    setMachineString(kCurrentVersionKey, kCurrentBuildValue, L"3790");
    ASSERT_TRUE(queryOsVersion(info));
    EXPECT_EQ(info.major, 5u);
    EXPECT_EQ(info.minor, 2u);
    EXPECT_EQ(info.build, 3790u);

    for (const wchar_t* bad : {L"", L"6", L"6.", L".1", L"6.x", L"-6.1", L"6.1.7601", L"99999999.1"}) {
        setMachineString(kCurrentVersionKey, kCurrentVersionValue, bad);
        EXPECT_FALSE(queryOsVersion(info)) << static_cast<int>(wcslen(bad));
        EXPECT_EQ(info.major, 0u);
        EXPECT_EQ(info.platformId, 0u);
    }
}

TEST(AnsiCodePageTest, TheSettingFallsBackTo1252)
{
    nsh::test::TempRoot root;
    EXPECT_EQ(readAnsiCodePageSetting(), 1252u);
    const std::pair<const wchar_t*, unsigned> cases[] = {
        {L"1250", 1250}, {L"65001", 65001}, {L"", 1252}, {L"0", 1252}, {L"70000", 1252}, {L"12a", 1252},
    };
    for (const auto& [text, expected] : cases) {
        setMachineString(kCodePageKey, kAnsiCodePageValue, text);
        EXPECT_EQ(readAnsiCodePageSetting(), expected);
    }
}

TEST(AnsiCodePageTest, Windows1252IsExactBothWays)
{
    auto bytes = wideToAnsi(L"Caf\u00e9 \u20ac5 \u00ff", 1252);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "Caf\xe9 \x80" "5 \xff");
    auto wide = ansiToWide(*bytes, 1252);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, L"Caf\u00e9 \u20ac5 \u00ff");
    // Embedded nulls travel as they are.
    EXPECT_EQ(wideToAnsi(std::wstring(L"a\0b", 3), 1252), std::string("a\0b", 3));
    EXPECT_EQ(wideToAnsi(L"", 1252), std::string());
}

TEST(AnsiCodePageTest, ACharacterOutsideTheCodePageFails)
{
    // No replacement character and no look-alike: the conversion fails.
    EXPECT_FALSE(wideToAnsi(L"\u0100", 1252));           // A with macron
    EXPECT_FALSE(wideToAnsi(L"pass\u4e2dword", 1252));   // a CJK character inside a password
    EXPECT_FALSE(wideToAnsi(L"abc", 9999));             // no such code page
    EXPECT_EQ(wideToAnsi(L"\u0141", 1250), std::string("\xa3")); // L with stroke in Central European
    EXPECT_EQ(wideToAnsi(L"\u4e2d", 65001), std::string("\xe4\xb8\xad"));
    EXPECT_FALSE(ansiToWide("\xff\xfe", 65001));
}

TEST(LocaleTest, LanguageNamesOfLocales)
{
    const std::pair<const char*, const char*> cases[] = {
        {"fr_FR.UTF-8", "French"}, {"fr_CA", "French"}, {"fr", "French"}, {"de_DE@euro", "German"},
        {"en_US.UTF-8", "English"}, {"C", "English"}, {"POSIX", "English"}, {"C.UTF-8", "English"},
        {"", "English"}, {"xx_YY", ""}, {"french", ""},
    };
    for (const auto& [locale, name] : cases)
        EXPECT_EQ(languageNameOfLocale(locale), name) << locale;
}

TEST(LocaleTest, AThreadInTheCLocaleSpeaksTheUsersLanguage)
{
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    };
    std::vector<Saved> saved;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? v : "", v != nullptr});
        unsetenv(name);
    }
    EXPECT_EQ(threadLanguageName(), "English");
    setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EQ(threadLanguageName(), "French");
    setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    EXPECT_EQ(threadLanguageName(), "German");
    setenv("LC_ALL", "fr_BE.UTF-8", 1);
    EXPECT_EQ(threadLanguageName(), "French");
    for (const auto& s : saved) {
        if (s.had)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
}

// Units given by several threads are each taken once by the waiting threads: no wake-up is lost
// (a lost one would leave a waiter asleep and the test hanging), and none is taken twice.
TEST(SemaphoreTest, EveryPostWakesOneWaiterAndTheMaximumHolds)
{
    Semaphore binary(1, 1);
    EXPECT_FALSE(binary.post());
    EXPECT_TRUE(binary.tryWait());
    EXPECT_FALSE(binary.tryWait());
    EXPECT_TRUE(binary.post());

    // An initial count outside 0 to the maximum is kept within them.
    Semaphore over(5, 2);
    EXPECT_FALSE(over.post());
    EXPECT_TRUE(over.tryWait() && over.tryWait());
    EXPECT_FALSE(over.tryWait());
    Semaphore under(-3, 2);
    EXPECT_FALSE(under.tryWait());
    EXPECT_TRUE(under.post());
    EXPECT_TRUE(under.tryWait());

    constexpr int kThreads = 4;
    constexpr int kUnits = 20000;
    Semaphore counting(0, 0x7fffffff);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kUnits; ++i) {
                counting.wait();
                ++taken;
            }
        });
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kUnits; ++i)
                EXPECT_TRUE(counting.post());
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(taken.load(), kThreads * kUnits);
    EXPECT_FALSE(counting.tryWait());
}

// A wiped secret leaves zeros in the memory that held it: a text in the string's own storage and
// one on the heap, and a password block.
TEST(SecretMemoryTest, AWipeLeavesZerosWhereTheSecretWas)
{
    for (size_t length : {size_t(5), size_t(40)}) {
        std::string secret(length, 's');
        const char* bytes = secret.data();
        wipeSecret(secret);
        EXPECT_TRUE(secret.empty());
        ASSERT_EQ(secret.data(), bytes) << "the wipe kept the buffer";
        EXPECT_EQ(std::string(bytes, length), std::string(length, '\0')) << length << " bytes";
    }
    std::array<uint8_t, 16> block;
    block.fill(0xA5);
    wipeBytes(block);
    EXPECT_EQ(block, (std::array<uint8_t, 16>{}));
}

} // namespace
