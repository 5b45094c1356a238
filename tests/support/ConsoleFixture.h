// Console sessions for tests: the simulator's session values in HKLM and a logind state folder.
// Include only in tests that link the session layer.
#pragma once

#include "platform/registry/RegistryKey.h"
#include "platform/session/ConsoleSession.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace nsh::test {

// Publishes a console session as the simulator does; pid is the process it counts for.
inline void publishSimulatorSession(uint32_t pid, uint32_t sessionId, const std::wstring& user, uint32_t uid,
                                    const std::wstring& state)
{
    using namespace nsh::registry;
    RegistryKey key;
    RegistryKey::create(Hive::LocalMachine, nsh::session::kSimulatorConsoleKey, key);
    key.setDWord(L"Pid", pid);
    key.setDWord(L"SessionId", sessionId);
    key.setString(L"UserName", user);
    key.setDWord(L"Uid", uid);
    key.setString(L"State", state);
}

// A logind state folder of the test's own, made the one the session layer reads; empty at first,
// so the machine's own sessions never reach a test.
class LogindFixture {
public:
    explicit LogindFixture(const std::filesystem::path& folder) : m_folder(folder)
    {
        for (const char* sub : {"seats", "sessions", "users"})
            std::filesystem::create_directories(m_folder / sub);
        nsh::session::setLogindFolder(m_folder);
    }
    ~LogindFixture() { nsh::session::setLogindFolder("/run/systemd"); }

    void write(const std::string& relative, const std::string& text) const
    {
        std::ofstream(m_folder / relative) << text;
    }
    // seat0's active session NAME of user UID, with the session file's own lines.
    void activeSession(const std::string& name, uid_t uid, const std::string& sessionLines) const
    {
        write("seats/seat0", "# This is private data. Do not parse.\nACTIVE=" + name + "\nACTIVE_UID="
                  + std::to_string(uid) + "\n");
        write("sessions/" + name, sessionLines);
    }

private:
    std::filesystem::path m_folder;
};

} // namespace nsh::test
