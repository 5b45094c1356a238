// The registry stand-in: keys and typed values in the hives, names, deletion, access and two
// writers at once.
#include "platform/registry/RegistryKey.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nsh::registry;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    nsh::test::TempRoot root;
};

TEST_F(RegistryTest, CreateMakesParentsAndNamesKeepTheirCase)
{
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(Hive::CurrentUser, L"Software\\Nemro\\Storage Hub", key), Result::Success);
    EXPECT_EQ(key.path(), L"Software\\Nemro\\Storage Hub");

    RegistryKey again;
    ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, L"SOFTWARE\\nemro\\storage HUB", Access::Read, again), Result::Success);
    EXPECT_EQ(again.path(), L"Software\\Nemro\\Storage Hub");

    RegistryKey software;
    ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, L"software", Access::Read, software), Result::Success);
    std::vector<std::wstring> names;
    ASSERT_EQ(software.enumSubKeys(names), Result::Success);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Nemro"});

    ASSERT_EQ(key.setString(L"Enable Logs", L"true"), Result::Success);
    ASSERT_EQ(key.setString(L"ENABLE LOGS", L"false"), Result::Success);
    std::wstring text;
    ASSERT_EQ(again.queryString(L"enable logs", text), Result::Success);
    EXPECT_EQ(text, L"false");
    ASSERT_EQ(key.enumValues(names), Result::Success);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Enable Logs"});

    // The two hives are apart.
    RegistryKey machine;
    EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, L"Software\\Nemro", Access::Read, machine), Result::NotFound);
}

TEST_F(RegistryTest, EveryValueTypeReadsBackAsStored)
{
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SYSTEM\\CurrentControlSet\\Services\\X", key), Result::Success);
    const std::vector<std::pair<std::wstring, Value>> cases = {
        {L"text", Value::string(L"Caf\u00e9 \u20ac \U0001F600")},
        {L"empty text", Value::string(L"")},
        {L"number", Value::dword(0xFFFFFFFFu)},
        {L"zero", Value::dword(0)},
        {L"list", Value::multiString({L"UpperFilter", L"", L"Second"})},
        {L"empty list", Value::multiString({})},
        {L"bytes", Value::binary({0, 1, 0xFF, 0, 0x80})},
        {L"", Value::string(L"the default value")},
    };
    for (const auto& [name, value] : cases)
        ASSERT_EQ(key.setValue(name, value), Result::Success);
    for (const auto& [name, value] : cases) {
        Value read;
        ASSERT_EQ(key.queryValue(name, read), Result::Success);
        EXPECT_EQ(read, value);
    }
    uint32_t number = 0;
    std::wstring text;
    EXPECT_EQ(key.queryDWord(L"number", number), Result::Success);
    EXPECT_EQ(number, 0xFFFFFFFFu);
    EXPECT_EQ(key.queryString(L"number", text), Result::WrongType);
    EXPECT_EQ(key.queryDWord(L"missing", number), Result::NotFound);

    // A type change replaces the value.
    ASSERT_EQ(key.setDWord(L"text", 7), Result::Success);
    ASSERT_EQ(key.queryDWord(L"text", number), Result::Success);
    EXPECT_EQ(number, 7u);
}

TEST_F(RegistryTest, DeletingValuesAndTrees)
{
    RegistryKey top;
    ASSERT_EQ(RegistryKey::create(Hive::CurrentUser, L"Software\\Nemro\\Storage Hub", top), Result::Success);
    RegistryKey device, event;
    ASSERT_EQ(top.createSubKey(L"ABC123", device), Result::Success);
    ASSERT_EQ(device.createSubKey(L"Event_ButtonClicked", event), Result::Success);
    ASSERT_EQ(event.setString(L"action", L"x"), Result::Success);
    ASSERT_EQ(device.setString(L"EcoStatus", L"1"), Result::Success);

    EXPECT_EQ(device.deleteValue(L"ecostatus"), Result::Success);
    EXPECT_EQ(device.deleteValue(L"EcoStatus"), Result::NotFound);

    EXPECT_EQ(top.deleteSubKeyTree(L"abc123"), Result::Success);
    RegistryKey gone;
    EXPECT_EQ(top.openSubKey(L"ABC123\\Event_ButtonClicked", Access::Read, gone), Result::NotFound);
    // Handles to a deleted key see it gone, and cannot bring it back.
    std::wstring text;
    EXPECT_EQ(event.queryString(L"action", text), Result::NotFound);
    EXPECT_EQ(event.setString(L"action", L"y"), Result::NotFound);
    EXPECT_EQ(top.deleteSubKeyTree(L"ABC123"), Result::NotFound);
    EXPECT_EQ(RegistryKey::deleteKeyTree(Hive::CurrentUser, L""), Result::InvalidName);
    EXPECT_EQ(RegistryKey::deleteKeyTree(Hive::CurrentUser, L"Software"), Result::Success);
    EXPECT_EQ(RegistryKey::open(Hive::CurrentUser, L"Software", Access::Read, gone), Result::NotFound);
}

TEST_F(RegistryTest, RefusedKeyNames)
{
    const std::wstring tooLong(256, L'k');
    const std::vector<std::wstring> refused = {
        L"Software\\\\Nemro", L"\\Software", L"Software\\", L"Soft\tware", L"Soft\nware",
        std::wstring(L"Soft\0ware", 9), L"Soft\x7Fware", L"Software\\" + tooLong,
    };
    for (const auto& path : refused) {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::create(Hive::CurrentUser, path, key), Result::InvalidName) << path.size();
        EXPECT_EQ(RegistryKey::open(Hive::CurrentUser, path, Access::Read, key), Result::InvalidName);
    }
    RegistryKey root;
    ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, L"", Access::Read, root), Result::Success);
    std::vector<std::wstring> names;
    ASSERT_EQ(root.enumSubKeys(names), Result::Success);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(RegistryKey::isValidKeyName(std::wstring(255, L'k')));
}

TEST_F(RegistryTest, ReadOnlyKeysAndOtherUsersAreRefusedWrites)
{
    RegistryKey created;
    ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", created), Result::Success);
    RegistryKey readOnly;
    ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, L"SOFTWARE\\Nemro", Access::Read, readOnly), Result::Success);
    EXPECT_EQ(readOnly.setString(L"x", L"y"), Result::AccessDenied);
    EXPECT_EQ(readOnly.deleteSubKeyTree(L"a"), Result::AccessDenied);

    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    ASSERT_EQ(created.setString(L"Version", L"6.1"), Result::Success);
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        RegistryKey key;
        if (RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro\\Other", key) != Result::AccessDenied)
            _exit(11);
        if (RegistryKey::open(Hive::LocalMachine, L"SOFTWARE\\Nemro", Access::ReadWrite, key) != Result::AccessDenied)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two processes write one hive at the same moment; every value of both arrives.
TEST_F(RegistryTest, TwoProcessesWritingOneHiveLoseNothing)
{
    constexpr int kValues = 300;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        if (children[c] == 0) {
            char byte;
            if (read(go[0], &byte, 1) != 1)
                _exit(20);
            RegistryKey shared;
            if (RegistryKey::create(Hive::CurrentUser, L"Software\\Shared", shared) != Result::Success)
                _exit(21);
            for (int i = 0; i < kValues; ++i) {
                RegistryKey own;
                std::wstring name = L"w" + std::to_wstring(c) + L"_" + std::to_wstring(i);
                if (shared.setDWord(name, static_cast<uint32_t>(i)) != Result::Success)
                    _exit(22);
                if (RegistryKey::create(Hive::CurrentUser, L"Software\\Child" + std::to_wstring(c) + L"\\" + name, own)
                    != Result::Success)
                    _exit(23);
            }
            _exit(0);
        }
    }
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    RegistryKey shared;
    ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, L"Software\\Shared", Access::Read, shared), Result::Success);
    std::vector<std::wstring> names;
    ASSERT_EQ(shared.enumValues(names), Result::Success);
    EXPECT_EQ(names.size(), 2u * kValues);
    for (int c = 0; c < 2; ++c) {
        RegistryKey own;
        ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, L"Software\\Child" + std::to_wstring(c), Access::Read, own),
                  Result::Success);
        ASSERT_EQ(own.enumSubKeys(names), Result::Success);
        EXPECT_EQ(names.size(), static_cast<size_t>(kValues));
        for (int i = 0; i < kValues; ++i) {
            uint32_t n = 0;
            ASSERT_EQ(shared.queryDWord(L"W" + std::to_wstring(c) + L"_" + std::to_wstring(i), n), Result::Success);
            EXPECT_EQ(n, static_cast<uint32_t>(i));
        }
    }
}

} // namespace
