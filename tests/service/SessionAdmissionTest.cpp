// Who may write to the service's pipe: the system account, the console user while logged on, and
// users with a local session of logind; not a remote or closing session, nor anyone else.
#include "platform/registry/RegistryKey.h"
#include "platform/session/ConsoleSession.h"
#include "service/SessionAdmission.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace nsh::registry;

void publishConsole(uid_t uid, const wchar_t* state)
{
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, nsh::session::kSimulatorConsoleKey, key), Result::Success);
    ASSERT_EQ(key.setDWord(L"Pid", static_cast<uint32_t>(getpid())), Result::Success);
    ASSERT_EQ(key.setDWord(L"SessionId", 1), Result::Success);
    ASSERT_EQ(key.setDWord(L"Uid", uid), Result::Success);
    ASSERT_EQ(key.setString(L"UserName", L"console"), Result::Success);
    ASSERT_EQ(key.setString(L"State", state), Result::Success);
}

TEST(SessionAdmissionTest, OnlyTheSystemAccountAndUsersWithALocalSession)
{
    nsh::test::TempRoot root;
    std::filesystem::path logind = root.path() / "logind";
    std::filesystem::create_directories(logind / "sessions");
    auto session = [&](const char* name, const std::string& body) { std::ofstream(logind / "sessions" / name) << body; };
    session("3", "UID=4321\nUSER=local\nREMOTE=0\nSTATE=online\n");
    session("4", "UID=4322\nUSER=remote\nREMOTE=1\nSTATE=active\n");
    session("5", "UID=4323\nUSER=leaving\nSTATE=closing\n");
    nsh::session::setLogindFolder(logind);

    publishConsole(1000, L"locked");
    const std::pair<uid_t, bool> cases[] = {
        {geteuid(), true}, {0, true}, {1000, true}, {4321, true}, {4322, false}, {4323, false}, {65534, false},
    };
    for (const auto& [uid, admitted] : cases)
        EXPECT_EQ(mayUseServicePipe(uid), admitted) << uid;

    // A console user who logged off has no session any more.
    publishConsole(1000, L"loggedoff");
    EXPECT_FALSE(mayUseServicePipe(1000));
    nsh::session::setLogindFolder("/run/systemd");
}

} // namespace
