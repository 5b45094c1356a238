// HKLM values of the running machine.
#include "simulator/MachineSettings.h"

#include "platform/registry/RegistryKey.h"
#include "platform/session/UserFolders.h"
#include "platform/text/Utf8.h"

namespace nsh::simulator {

using namespace nsh::registry;

static bool fail(const std::wstring& key, Result result, std::string& error)
{
    error = "cannot write HKLM\\" + text::toUtf8(key) + ": " + describe(result);
    return false;
}

bool publishMachineSettings(const MachineDescription& machine, std::string& error)
{
    RegistryKey key;
    Result r = RegistryKey::create(Hive::LocalMachine, kCurrentVersionKey, key);
    if (r == Result::Success)
        r = key.setString(L"CurrentVersion", text::fromUtf8Lenient(machine.windowsVersion));
    if (r != Result::Success)
        return fail(kCurrentVersionKey, r, error);
    r = RegistryKey::create(Hive::LocalMachine, kCodePageKey, key);
    if (r == Result::Success)
        r = key.setString(L"ACP", text::fromUtf8Lenient(machine.ansiCodePage));
    if (r != Result::Success)
        return fail(kCodePageKey, r, error);
    return true;
}

bool publishSession(const SessionDescription& session, pid_t simulatorPid, std::string& error)
{
    RegistryKey key;
    Result r = RegistryKey::create(Hive::LocalMachine, kConsoleSessionKey, key);
    if (r == Result::Success)
        r = key.setDWord(L"Pid", static_cast<uint32_t>(simulatorPid));
    if (r == Result::Success)
        r = key.setDWord(L"SessionId", session.id);
    if (r == Result::Success)
        r = key.setString(L"UserName", text::fromUtf8Lenient(session.userName));
    if (r == Result::Success)
        r = key.setDWord(L"Uid", session.uid.value_or(0));
    if (r == Result::Success)
        r = key.setString(L"State", text::fromUtf8Lenient(session.state));
    // A display named by an earlier machine does not stay behind for this one.
    if (r == Result::Success && !session.display.empty()) {
        r = key.setString(L"Display", text::fromUtf8Lenient(session.display));
    } else if (r == Result::Success) {
        r = key.deleteValue(L"Display");
        if (r == Result::NotFound)
            r = Result::Success;
    }
    if (r != Result::Success)
        return fail(kConsoleSessionKey, r, error);
    return true;
}

bool prepareSessionFolders(const SessionDescription& session, std::string& error)
{
    if (session.state == "loggedoff" || !session.uid)
        return true;
    if (nsh::session::prepareUserFolders(*session.uid, nsh::session::primaryGroupOf(*session.uid), error))
        return true;
    error = "the folders of uid " + std::to_string(*session.uid) + ": " + error;
    return false;
}

} // namespace nsh::simulator
