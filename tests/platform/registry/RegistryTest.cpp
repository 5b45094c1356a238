// The registry stand-in: keys and typed values in the hives, names, deletion, access, two
// writers at once, and the machine hive as the other accounts meet it.
#include "platform/registry/RegistryKey.h"
#include "platform/paths/RuntimePaths.h"
#include "support/OtherUserAgent.h"
#include "support/SharedLocks.h"
#include "support/TempRoot.h"
#include "support/TestAccount.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>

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

// The characters a key name refuses, each against its neighbours: the C0 controls up to 0x1F,
// DEL, the C1 controls 0x80 to 0x9F, and the path separator.
TEST_F(RegistryTest, KeyNamesRefuseControlCharactersOfBothRanges)
{
    const std::pair<wchar_t, bool> cases[] = {
        {0x01, false}, {0x1F, false}, {0x20, true},  {0x7E, true},  {0x7F, false}, {0x80, false},
        {0x9F, false}, {0xA0, true},  {L'\\', false}, {L'/', true},  {0x263A, true},
    };
    for (const auto& [c, accepted] : cases) {
        std::wstring name = L"Key" + std::wstring(1, c) + L"Name";
        EXPECT_EQ(RegistryKey::isValidKeyName(name), accepted) << std::hex << static_cast<unsigned>(c);
        // In a path the separator splits the name instead: the create that follows makes two keys.
        if (c == L'\\')
            continue;
        RegistryKey key;
        EXPECT_EQ(RegistryKey::create(Hive::CurrentUser, L"Software\\" + name, key) == Result::Success, accepted)
            << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_FALSE(RegistryKey::isValidKeyName(std::wstring(256, L'k')));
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

// Two writer processes that run WRITE (given the writer's number, 0 or 1; what it returns is the
// writer's exit status) at the same moment, once released.
class TwoWritersAtOnce {
public:
    explicit TwoWritersAtOnce(const std::function<int(int)>& write)
    {
        if (::pipe(m_go) != 0)
            return;
        for (int w = 0; w < 2; ++w) {
            m_writers[w] = fork();
            if (m_writers[w] == 0) {
                char byte;
                _exit(::read(m_go[0], &byte, 1) == 1 ? write(w) : 20);
            }
        }
    }
    ~TwoWritersAtOnce()
    {
        for (int fd : m_go)
            if (fd >= 0)
                ::close(fd);
    }
    bool release() { return m_go[1] >= 0 && ::write(m_go[1], "gg", 2) == 2; }
    // Waits for both; true when each exited with 0.
    bool bothSucceeded()
    {
        bool ok = true;
        for (pid_t writer : m_writers) {
            int status = 0;
            ok = writer > 0 && waitpid(writer, &status, 0) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0
                 && ok;
        }
        return ok;
    }

private:
    int m_go[2] = {-1, -1};
    pid_t m_writers[2] = {-1, -1};
};

// Two processes write one hive at the same moment; every value of both arrives.
TEST_F(RegistryTest, TwoProcessesWritingOneHiveLoseNothing)
{
    constexpr int kValues = 300;
    TwoWritersAtOnce writers([](int c) {
        RegistryKey shared;
        if (RegistryKey::create(Hive::CurrentUser, L"Software\\Shared", shared) != Result::Success)
            return 21;
        for (int i = 0; i < kValues; ++i) {
            RegistryKey own;
            std::wstring name = L"w" + std::to_wstring(c) + L"_" + std::to_wstring(i);
            if (shared.setDWord(name, static_cast<uint32_t>(i)) != Result::Success)
                return 22;
            if (RegistryKey::create(Hive::CurrentUser, L"Software\\Child" + std::to_wstring(c) + L"\\" + name, own)
                != Result::Success)
                return 23;
        }
        return 0;
    });
    ASSERT_TRUE(writers.release());
    ASSERT_TRUE(writers.bothSucceeded());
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


// Runs WORK in a child process; its exit status (0 when WORK returned true).
int inChild(const std::function<bool()>& work)
{
    pid_t child = fork();
    if (child == 0)
        _exit(work() ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The values named v0, v1 ... found in the hive FILE alone, as a reader would find them after the
// log was lost (a copy without its side files).
int valuesInHiveFileAlone(const std::filesystem::path& file)
{
    std::filesystem::path copy = file.parent_path() / "alone.sqlite";
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM vals WHERE name LIKE 'v%'", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    std::filesystem::remove(copy);
    return count;
}

// Processes that only read close without writing the hive again; each writer's close leaves
// its values in the hive file itself, and a reader between writers loses none of them.
TEST_F(RegistryTest, AWritersCloseLeavesItsValuesInTheHiveFileAndReadersBetweenLoseNothing)
{
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
        SCOPED_TRACE(hive == Hive::LocalMachine ? "machine hive" : "user hive");
        std::filesystem::path file =
            hive == Hive::LocalMachine ? nsh::paths::machineHive() : nsh::paths::userHive(getuid());
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(inChild([&] {
                          RegistryKey key;
                          return RegistryKey::create(hive, L"Software\\Durable", key) == Result::Success
                                 && key.setDWord(L"v" + std::to_wstring(i), static_cast<uint32_t>(i)) == Result::Success;
                      }),
                      0);
            EXPECT_EQ(valuesInHiveFileAlone(file), i + 1);
            ASSERT_EQ(inChild([&] {
                          RegistryKey key;
                          if (RegistryKey::open(hive, L"Software\\Durable", Access::Read, key) != Result::Success)
                              return false;
                          for (int j = 0; j <= i; ++j) {
                              uint32_t n = 0;
                              if (key.queryDWord(L"v" + std::to_wstring(j), n) != Result::Success || n != static_cast<uint32_t>(j))
                                  return false;
                          }
                          return true;
                      }),
                      0);
        }
    }
}


// ---- Hive ownership, as other users ----

namespace fs = std::filesystem;

// The files of a folder with their owners, to see that nobody wrote beside a hive.
std::map<std::string, uid_t> filesOf(const fs::path& folder)
{
    std::map<std::string, uid_t> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) == 0)
            files[entry.path().filename().string()] = st.st_uid;
    }
    return files;
}

std::wstring machineVersion()
{
    RegistryKey key;
    std::wstring text;
    if (RegistryKey::open(Hive::LocalMachine, L"SOFTWARE\\Nemro", Access::Read, key) != Result::Success
        || key.queryString(L"Version", text) != Result::Success)
        return L"(unread)";
    return text;
}

class HiveOwnershipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as other users needs root";
        ASSERT_TRUE(account.valid());
        ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
        // home/ is shared like /tmp; the test's root is not, so the system account makes it.
        ASSERT_TRUE(fs::create_directory(root.path() / "home"));
        ASSERT_EQ(chmod((root.path() / "home").c_str(), 01777), 0);
    }

    // Bodies the other users run: 0 for what the test expects.
    static std::vector<nsh::test::OtherUserAgent::Body> bodies()
    {
        return {
            // 0: reads the machine's version (the argument), and may not write beside it.
            [](const std::string& expected) {
                std::wstring read = machineVersion();
                if (read != std::wstring(expected.begin(), expected.end()))
                    return 1;
                RegistryKey key;
                if (RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro\\Mine", key) != Result::AccessDenied)
                    return 2;
                return 0;
            },
            // 1: plants a file at the path of the argument, folders included, writable by all.
            [](const std::string& path) {
                std::error_code ec;
                fs::create_directories(fs::path(path).parent_path(), ec);
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                if (fd < 0)
                    return 1;
                ::fchmod(fd, 0666);
                ::close(fd);
                return 0;
            },
            // 2: creates its own user key and value: 0 when that works.
            [](const std::string&) {
                RegistryKey key;
                if (RegistryKey::create(Hive::CurrentUser, L"Software\\Nemro", key) != Result::Success)
                    return 1;
                return key.setString(L"x", L"y") == Result::Success ? 0 : 2;
            },
            // 3: reads the machine's version (the argument) through one key it keeps open from
            // run to run, as a program that reads its settings again does.
            [](const std::string& expected) {
                static RegistryKey kept;
                std::wstring read;
                if (!kept.isOpen())
                    RegistryKey::open(Hive::LocalMachine, L"SOFTWARE\\Nemro", Access::Read, kept);
                kept.queryString(L"Version", read);
                return read == std::wstring(expected.begin(), expected.end()) ? 0 : 1;
            },
            // 4: holds shared locks on the write slot of every file of the folder named that it can
            // open.
            [](const std::string& folder) {
                return nsh::test::holdSharedLocksOnEveryFile(folder, nsh::test::LockReach::WriteSlot);
            },
            // 5: the number of the machine hive's live files (the argument's, its side files) that
            // it can open at all.
            [](const std::string& hive) {
                int opened = 0;
                for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                    int fd = ::open((hive + suffix).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        ::close(fd);
                        ++opened;
                    }
                }
                return opened;
            },
            // 6: holds shared locks on every range SQLite locks and the whole of every file of the
            // folder named that it can open.
            [](const std::string& folder) {
                return nsh::test::holdSharedLocksOnEveryFile(folder, nsh::test::LockReach::Everything);
            },
        };
    }

    nsh::test::TempRoot root;
    nsh::test::TestAccount account;
};

mode_t modeOf(const fs::path& file)
{
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every uid reads the machine hive, while its owner keeps it open and writes and after it closed
// it, through keys opened afresh and through a key kept open; it can open none of the live files,
// and nothing is ever written beside the hive by a reader.
TEST_F(HiveOwnershipTest, EveryUserReadsTheMachineHiveAndWritesNothingBesideIt)
{
    nsh::test::OtherUserAgent nobody(65534, bodies());
    nsh::test::OtherUserAgent second(account.uid(), bodies());
    const fs::path hive = nsh::paths::machineHive();
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
        ASSERT_EQ(key.setString(L"Version", L"6.1"), Result::Success);
        auto before = filesOf(root.path() / "registry");
        for (size_t body : {0, 3}) {
            EXPECT_EQ(nobody.run(body, "6.1"), 0) << body;
            EXPECT_EQ(second.run(body, "6.1"), 0) << body;
        }
        // A change of the open writer reaches the readers, the key they kept open included.
        ASSERT_EQ(key.setString(L"Version", L"6.2"), Result::Success);
        for (size_t body : {0, 3}) {
            EXPECT_EQ(nobody.run(body, "6.2"), 0) << body;
            EXPECT_EQ(second.run(body, "6.2"), 0) << body;
        }
        EXPECT_EQ(filesOf(root.path() / "registry"), before);
        EXPECT_EQ(nobody.run(5, hive.string()), 0);
    }
    nsh::test::OtherUserAgent later(account.uid(), bodies());
    EXPECT_EQ(later.run(0, "6.2"), 0);
    EXPECT_EQ(later.run(5, hive.string()), 0);
    for (const auto& [name, owner] : filesOf(root.path() / "registry")) {
        EXPECT_EQ(owner, 0u) << name;
        EXPECT_EQ(modeOf(root.path() / "registry" / name), name == "machine.sqlite-readers" ? 0644u : 0600u) << name;
    }
    EXPECT_EQ(modeOf(root.path() / "registry"), 0755u);
}

// Another account holds shared locks on every file of the machine hive it can open, on the log
// index's write slot alone (the first connection then resets the index and must rebuild it) or on
// every range SQLite locks and the whole file: the owner opens, reads and writes the hive as
// before, in this process and in another, and the other accounts read each change.
TEST_F(HiveOwnershipTest, AnotherAccountsLocksHoldTheOwnerBackInNothing)
{
    const std::pair<const char*, size_t> lockers[] = {{"write slot", 4}, {"every range", 6}};
    std::vector<std::unique_ptr<nsh::test::OtherUserAgent>> agents;
    for (size_t i = 0; i < std::size(lockers); ++i)
        agents.push_back(std::make_unique<nsh::test::OtherUserAgent>(65534, bodies()));
    nsh::test::OtherUserAgent second(account.uid(), bodies());
    for (size_t i = 0; i < std::size(lockers); ++i) {
        const auto& [name, body] = lockers[i];
        SCOPED_TRACE(name);
        {
            RegistryKey key;
            ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
            ASSERT_EQ(key.setString(L"Version", L"6.1"), Result::Success);
        }
        ASSERT_GE(agents[i]->run(body, (root.path() / "registry").string()), 1);
        // The owner's connections are made afresh under the locks.
        EXPECT_EQ(machineVersion(), L"6.1");
        {
            RegistryKey key;
            ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
            EXPECT_EQ(key.setString(L"Version", L"6.2"), Result::Success);
        }
        EXPECT_EQ(second.run(0, "6.2"), 0);
        EXPECT_EQ(inChild([] {
                      RegistryKey key;
                      return RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro\\Gone", key) == Result::Success
                             && key.setString(L"Version", L"6.3") == Result::Success
                             && RegistryKey::deleteKeyTree(Hive::LocalMachine, L"SOFTWARE\\Nemro\\Gone") == Result::Success;
                  }),
                  0);
        EXPECT_EQ(machineVersion(), L"6.2");
        EXPECT_EQ(agents[i]->run(0, "6.2"), 0);
        agents[i].reset();
    }
}

// A hive the system account wrote before the readers' copy existed (its files open to all, no
// copy): another account finds no machine hive and never opens the live one; the owner's next
// open closes the live files to others and publishes the copy, which the other account reads.
TEST_F(HiveOwnershipTest, AReaderFindsTheMachineHiveOnceItsOwnerPublishedIt)
{
    nsh::test::OtherUserAgent nobody(65534, bodies());
    const fs::path hive = nsh::paths::machineHive();
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
        ASSERT_EQ(key.setString(L"Version", L"6.1"), Result::Success);
    }
    ASSERT_TRUE(fs::remove(hive.native() + "-readers"));
    fs::remove(hive.native() + "-readers.lock");
    for (const auto& [name, owner] : filesOf(root.path() / "registry"))
        ASSERT_EQ(chmod((root.path() / "registry" / name).c_str(), 0644), 0) << name;
    EXPECT_EQ(nobody.run(0, "(unread)"), 0);

    EXPECT_EQ(machineVersion(), L"6.1");
    EXPECT_EQ(nobody.run(5, hive.string()), 0);
    EXPECT_EQ(nobody.run(0, "6.1"), 0);
}

// A machine hive as the older layout left it (its live files open to all, no readers' copy, and a
// value still only in the log of an owner that ended without closing it), whose live files a
// process of another account opened then and keeps locked: on the log index's write slot alone, or
// on every range SQLite locks and the whole of each file. The owner's first open reads and writes
// at once, loses nothing of the log, and works on fresh live files of which the other account holds
// nothing; another account reads the change from the readers' copy, and the next owner writes too.
TEST_F(HiveOwnershipTest, AnOlderLayoutsLiveFilesHeldByAnotherAccountAreMovedAsideAtTheOwnersFirstOpen)
{
    const std::pair<const char*, size_t> lockers[] = {{"write slot", 4}, {"every range", 6}};
    std::vector<std::unique_ptr<nsh::test::OtherUserAgent>> holders;
    for (size_t i = 0; i < std::size(lockers); ++i)
        holders.push_back(std::make_unique<nsh::test::OtherUserAgent>(65534, bodies()));
    nsh::test::OtherUserAgent second(account.uid(), bodies());
    const fs::path folder = root.path() / "registry";
    const fs::path hive = nsh::paths::machineHive();
    const char* const liveFiles[] = {"", "-wal", "-shm"};
    for (size_t i = 0; i < std::size(lockers); ++i) {
        const auto& [name, body] = lockers[i];
        SCOPED_TRACE(name);
        std::error_code ec;
        fs::remove_all(folder, ec);
        ASSERT_EQ(inChild([] {
                      // Never closed: the owner ends without writing its log back into the hive.
                      auto* key = new RegistryKey;
                      return RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", *key) == Result::Success
                             && key->setString(L"Version", L"6.1") == Result::Success;
                  }),
                  0);
        ASSERT_TRUE(fs::remove(hive.native() + "-readers"));
        fs::remove(hive.native() + "-readers.lock");
        std::set<ino_t> held;
        for (const char* suffix : liveFiles) {
            struct stat st{};
            ASSERT_EQ(::stat((hive.native() + suffix).c_str(), &st), 0) << suffix;
            ASSERT_EQ(chmod((hive.native() + suffix).c_str(), 0644), 0) << suffix;
            held.insert(st.st_ino);
        }
        ASSERT_LT(valuesInHiveFileAlone(hive), 1); // none, or not even the tables: all in the log
        ASSERT_GE(holders[i]->run(body, folder.string()), 3);

        {
            RegistryKey key;
            ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
            std::wstring stored;
            EXPECT_EQ(key.queryString(L"Version", stored), Result::Success);
            EXPECT_EQ(stored, L"6.1");
            EXPECT_EQ(key.setString(L"Build", L"2"), Result::Success);
            for (const char* suffix : liveFiles) {
                struct stat st{};
                ASSERT_EQ(::stat((hive.native() + suffix).c_str(), &st), 0) << suffix;
                EXPECT_EQ(held.count(st.st_ino), 0u) << suffix;
                EXPECT_EQ(st.st_mode & 077, 0u) << suffix;
            }
            EXPECT_EQ(holders[i]->run(5, hive.string()), 0);
            EXPECT_EQ(second.run(0, "6.1"), 0);
        }
        EXPECT_EQ(inChild([] {
                      RegistryKey key;
                      return RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key) == Result::Success
                             && key.setString(L"Version", L"6.2") == Result::Success;
                  }),
                  0);
        EXPECT_EQ(second.run(0, "6.2"), 0);
        holders[i].reset();
    }
}

// Two owners write the machine hive at once while another account reads it over and over: every
// read succeeds, the reader never sees fewer values than it saw before (the copy never goes back
// to an older one), and it sees every value once both are done.
TEST_F(HiveOwnershipTest, TheCopyNeverGoesBackWhileTwoOwnersWrite)
{
    constexpr int kValues = 60;
    nsh::test::OtherUserAgent reader(65534, {[](const std::string& total) {
        const size_t all = std::stoul(total);
        size_t seen = 0;
        RegistryKey key;
        // A copy that stops being published ends the wait with its own answer, within ctest's time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::wstring> names;
            if (!key.isOpen()) {
                if (RegistryKey::open(Hive::LocalMachine, L"SOFTWARE\\Race", Access::Read, key) == Result::NotFound)
                    continue;
                if (!key.isOpen())
                    return 1;
            }
            if (key.enumValues(names) != Result::Success)
                return 1;
            if (names.size() < seen)
                return 2;
            seen = names.size();
            if (seen == all)
                return 0;
        }
        return 3;
    }});
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
    }
    TwoWritersAtOnce writers([](int w) {
        RegistryKey key;
        if (RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Race", key) != Result::Success)
            return 21;
        for (int i = 0; i < kValues; ++i) {
            if (key.setDWord(L"w" + std::to_wstring(w) + L"_" + std::to_wstring(i), static_cast<uint32_t>(i))
                != Result::Success)
                return 22;
        }
        return 0;
    });
    ASSERT_TRUE(writers.release());
    EXPECT_EQ(reader.run(0, std::to_string(2 * kValues)), 0);
    EXPECT_TRUE(writers.bothSucceeded());
}

// A readers' copy that cannot be replaced (here a folder stands at the name its new copy is made
// at): the change is kept in the live hive but reported as failed, since the other accounts do not
// see it; the next change that is published brings them both.
TEST_F(HiveOwnershipTest, AChangeWhoseCopyCannotBePublishedIsReportedAsFailed)
{
    nsh::test::OtherUserAgent nobody(65534, bodies());
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success);
    ASSERT_EQ(key.setString(L"Version", L"6.1"), Result::Success);
    const fs::path blocker = nsh::paths::machineHive().native() + "-readers.new";
    ASSERT_TRUE(fs::create_directory(blocker));
    std::ofstream(blocker / "inside") << "kept";
    EXPECT_EQ(key.setString(L"Version", L"6.2"), Result::Failed);
    EXPECT_EQ(nobody.run(0, "6.1"), 0);
    std::wstring stored;
    EXPECT_EQ(key.queryString(L"Version", stored), Result::Success);
    EXPECT_EQ(stored, L"6.2");
    fs::remove_all(blocker);
    EXPECT_EQ(key.setString(L"Build", L"1"), Result::Success);
    EXPECT_EQ(nobody.run(0, "6.2"), 0);
}

// A side file planted in the machine hive's folder (once shared by everyone), a hive of another
// owner, or a folder that is a link: the system account opens nothing.
TEST_F(HiveOwnershipTest, PlantedMachineHiveFilesAreRefused)
{
    nsh::test::OtherUserAgent nobody(65534, bodies());
    const fs::path folder = root.path() / "registry";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"side file of another uid",
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
             ASSERT_EQ(nobody.run(1, (folder / "machine.sqlite-wal").string()), 0);
         }},
        {"hive of another uid",
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
             ASSERT_EQ(nobody.run(1, (folder / "machine.sqlite").string()), 0);
         }},
        {"hive writable by others",
         [&] {
             fs::create_directories(folder);
             std::ofstream(folder / "machine.sqlite").close();
             ASSERT_EQ(chmod((folder / "machine.sqlite").c_str(), 0666), 0);
         }},
        {"folder that is a link",
         [&] {
             fs::create_directories(root.path() / "elsewhere");
             fs::create_directory_symlink(root.path() / "elsewhere", folder);
         }},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        c.plant();
        RegistryKey key;
        EXPECT_NE(RegistryKey::create(Hive::LocalMachine, L"SOFTWARE\\Nemro", key), Result::Success) << c.name;
        EXPECT_NE(RegistryKey::open(Hive::LocalMachine, L"", Access::Read, key), Result::Success) << c.name;
    }
}

// A user's hive pre-made by someone else, or in a folder others may write, is never opened: the
// user gets no hive rather than the other's values.
TEST_F(HiveOwnershipTest, AUserHiveMadeBySomeoneElseIsRefused)
{
    nsh::test::OtherUserAgent nobody(65534, bodies());
    nsh::test::OtherUserAgent second(account.uid(), bodies());
    const fs::path hive = nsh::paths::userHive(account.uid());

    // Planted before the user's first use.
    ASSERT_EQ(nobody.run(1, hive.string()), 0);
    EXPECT_NE(second.run(2), 0);
    EXPECT_EQ(fs::file_size(hive), 0u);

    // The user's own folder, but open to everyone.
    std::error_code ec;
    fs::remove_all(nsh::paths::userHomeDirectory(account.uid()), ec);
    fs::create_directories(hive.parent_path());
    for (fs::path f = hive.parent_path(); f != root.path() / "home"; f = f.parent_path())
        ASSERT_EQ(chown(f.c_str(), account.uid(), account.gid()), 0);
    ASSERT_EQ(chmod(nsh::paths::userHomeDirectory(account.uid()).c_str(), 0777), 0);
    nsh::test::OtherUserAgent again(account.uid(), bodies());
    EXPECT_NE(again.run(2), 0);
    EXPECT_FALSE(fs::exists(hive));

    // Made by the user itself: private folders, and it works.
    fs::remove_all(nsh::paths::userHomeDirectory(account.uid()), ec);
    nsh::test::OtherUserAgent fresh(account.uid(), bodies());
    EXPECT_EQ(fresh.run(2), 0);
    struct stat st{};
    ASSERT_EQ(::stat(nsh::paths::userHomeDirectory(account.uid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
