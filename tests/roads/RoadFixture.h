// One simulated machine with the suite installed on it, under the test's own NSH_ROOT: the machine
// served by nsh_simulator, the shipped service run from the programs' folder with the real launcher
// beside it (as build/bin holds them after a build), and a windowed program's side of the bus that
// keeps every message it receives. The hardware is driven only through nsh_simulator, the service
// only over the bus, the per-user settings only through the launcher's own commands.
#pragma once

#include "system/kinds/ShippedService.h"

#include "platform/registry/RegistryKey.h"
#include "simulator/TestMachine.h"
#include "support/RunningSimulator.h"

#include <gtest/gtest.h>

#include <memory>

namespace roads {

namespace fs = std::filesystem;
using kindstest::Client;
using kindstest::driveStatus;
using kindstest::machineStatus;
using kindstest::ShippedService;

// The folder of the shipped programs: the service, the launcher, the windowed programs, the
// simulator and the driver package.
inline fs::path programFolder()
{
    return nsh::test::binaryFolder().parent_path() / "bin";
}

// The default machine's drives by name, with the identifiers the service gives them.
inline constexpr const char* kK7Id = "97341094210FFD1C";
inline constexpr const char* kZephyrId = "0123456789AB";
inline constexpr const char* kComboButtonId = "NM104C000001";
inline constexpr const char* kUsb3Id = "NM1040000001";

// nsh_simulator with ARGUMENTS; its exit status.
inline int simulator(const std::vector<std::string>& arguments)
{
    return nsh::test::runSimulator(arguments);
}

// The launcher as the main program runs it for the user's settings; its exit status, its answer
// lines without their CR LF endings in LINES.
inline int launcher(const std::vector<std::string>& words, std::vector<std::string>* lines = nullptr)
{
    std::vector<std::string> argv{(programFolder() / "nemro_ea_launcher").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string output;
    int status = nsh::test::runProgram(argv, &output);
    if (lines) {
        lines->clear();
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines->push_back(line);
        }
    }
    return status;
}

// A switch of the preferences window ("Enable Blink", "Enable Logs", "Force Unmount") as it stores
// it: "true" or "false" under the user's own key.
inline bool storePreference(const std::wstring& name, bool on)
{
    nsh::registry::RegistryKey key;
    return nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, L"Software\\Nemro\\Storage Hub", key) ==
               nsh::registry::Result::Success &&
           key.setString(name, on ? L"true" : L"false") == nsh::registry::Result::Success;
}

// The default machine with the changes EDIT makes, written into the test's root.
template <typename Edit>
fs::path editedMachine(const fs::path& root, const std::string& name, Edit edit)
{
    std::ifstream in(nsh::test::defaultMachineFile());
    nlohmann::json description = nlohmann::json::parse(in);
    edit(description);
    fs::path file = root / (name + ".json");
    std::ofstream(file) << description.dump(2);
    return file;
}

class Road : public ::testing::Test {
protected:
    // The machine starts, then the service, then the program's side registers with it. Without
    // the preference unticked every arrival would start the main program: the roads without a
    // display untick it first, as the user does in the preferences window.
    void startSuite(const fs::path& machineFile, bool openOnConnect = false)
    {
        m_machineFile = machineFile;
        ASSERT_TRUE(storePreference(L"Enable Blink", openOnConnect));
        machine = std::make_unique<kindstest::RunningMachine>(m_machineFile, root.path());
        ASSERT_TRUE(machine->isReady());
        startService();
    }
    void startService()
    {
        service = std::make_unique<ShippedService>(programFolder());
        ASSERT_TRUE(service->isRunning());
        client = std::make_unique<Client>();
        ASSERT_TRUE(client->waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    }
    void stopService()
    {
        client.reset();
        service.reset();
    }
    // The machine is switched off and on again: the service goes first, as on a shutdown.
    void restartMachine()
    {
        stopService();
        machine.reset();
        machine = std::make_unique<kindstest::RunningMachine>(m_machineFile, root.path());
        ASSERT_TRUE(machine->isReady());
        startService();
    }

    // Sends COMMAND with ARGUMENTS to DEVICE and waits for its answer; the answer's arguments.
    std::optional<std::string> ask(const std::string& device, const std::string& command,
                                   const std::vector<std::string>& arguments = {})
    {
        const std::string prefix = "tester: " + command + "_Result";
        size_t before = client->countStarting(prefix);
        client->request(device, command, arguments);
        if (!client->waitUntil([&] { return client->countStarting(prefix) > before; }))
            return std::nullopt;
        for (auto it = client->lines.rbegin(); it != client->lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return it->size() > prefix.size() ? it->substr(prefix.size() + 1) : std::string();
        return std::nullopt;
    }
    // The drives the service serves now, as "ID TYPE PRODUCT", the way a starting program asks.
    std::vector<std::string> presentDevices()
    {
        const std::string prefix = "tester: Notification_DeviceAppeared ";
        size_t from = client->lines.size();
        client->request("Object_DeviceController", "Command_SendMePresentDevices");
        std::vector<std::string> present;
        if (!client->barrier())
            return {"(no answer)"};
        for (size_t i = from; i < client->lines.size(); ++i)
            if (client->lines[i].rfind(prefix, 0) == 0)
                present.push_back(client->lines[i].substr(prefix.size()));
        return present;
    }
    // Waits for the service's notification that the drive ID arrived or went, after the line
    // numbered FROM of what the program's side received.
    bool announced(const std::string& id, size_t from = 0)
    {
        return arrives(from, "notified: Notification_DeviceAppeared " + id + " ");
    }
    bool wentAway(const std::string& id, size_t from = 0)
    {
        return arrives(from, "notified: Notification_DeviceDisappeared " + id);
    }
    bool arrives(size_t from, const std::string& prefix)
    {
        return client->waitUntil([&] {
            for (size_t i = from; i < client->lines.size(); ++i)
                if (client->lines[i].rfind(prefix, 0) == 0)
                    return true;
            return false;
        });
    }

    nsh::test::TempRoot root;
    std::unique_ptr<kindstest::RunningMachine> machine;
    std::unique_ptr<ShippedService> service;
    std::unique_ptr<Client> client;

private:
    fs::path m_machineFile;
};

} // namespace roads
