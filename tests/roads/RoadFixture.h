// One simulated machine with the suite installed on it, under the test's own NSH_ROOT: the machine
// served by nsh_simulator, the shipped service run from the programs' folder with the real launcher
// beside it (as build/bin holds them after a build), and a windowed program's side of the bus that
// keeps every message it receives. The hardware is driven only through nsh_simulator, the service
// only over the bus, the per-user settings only through the launcher's own commands.
//
// A road is walked as a desktop user walks it: the test program (root) makes the account "nshroad"
// for the run and names it the machine's console user, then runs the road's body again in a
// process of that account (ConsoleUserSide.h). The machine, the service and the hardware stay with
// root, the system account; the program's side, the launcher's commands and every file the road
// writes are the user's. Without root no account can be made, and the road is skipped.
#pragma once

#include "system/kinds/ShippedService.h"

#include "platform/registry/RegistryKey.h"
#include "platform/session/ConsoleSession.h"
#include "simulator/TestMachine.h"
#include "support/ConsoleUserSide.h"
#include "support/RootReaper.h"
#include "support/RunningSimulator.h"
#include "support/TestAccount.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// The account the roads are walked as, when no other test holds it.
inline constexpr const char* kRoadUserName = "nshroad";
inline constexpr uid_t kRoadUserUid = 4401;

// The root side of a road: the account, and the machine and the service that the user's side has
// started and stopped, as the system account runs them; both end with the road, the service first.
class RootSide {
public:
    explicit RootSide(const fs::path& root) : m_root(root), m_account(kRoadUserName, kRoadUserUid), m_run(m_account, root)
    {
    }
    ~RootSide()
    {
        m_service.reset();
        m_machine.reset();
    }

    // Walks the current test as the console user; its failure, or its skip, is the test's.
    void walk()
    {
        if (!m_account.valid())
            GTEST_SKIP() << "no account could be made for the console user (useradd)";
        std::string why;
        const auto outcome = m_run.walk([this](const nlohmann::json& request) { return handle(request); }, &why);
        m_service.reset();
        m_machine.reset();
        endUsersProcesses();
#ifdef NSH_SCREENSHOT_DIR
        // The user's pictures go where the build keeps every test's.
        std::error_code error;
        const fs::path shots = m_run.workFolder() / "screenshots";
        fs::create_directories(NSH_SCREENSHOT_DIR, error);
        for (const auto& entry : fs::directory_iterator(shots, error))
            fs::copy_file(entry.path(), fs::path(NSH_SCREENSHOT_DIR) / entry.path().filename(),
                          fs::copy_options::overwrite_existing, error);
#endif
        if (outcome == nsh::test::ConsoleUserRun::Outcome::Skipped)
            GTEST_SKIP() << why;
        EXPECT_EQ(outcome, nsh::test::ConsoleUserRun::Outcome::Passed)
            << why << " (walked as " << m_account.name() << ", uid " << m_account.uid() << ")";
    }

private:
    // What the user's programs left running (the status item outlives the main program) ends
    // before the account goes: userdel refuses an account that still has processes.
    void endUsersProcesses()
    {
        auto usersProcesses = [&] {
            std::vector<pid_t> found;
            for (pid_t pid : nsh::test::processesUnderRoot(m_root)) {
                struct stat st{};
                if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == m_account.uid())
                    found.push_back(pid);
            }
            return found;
        };
        for (pid_t pid : usersProcesses())
            ::kill(pid, SIGKILL);
        nsh::test::waitFor([&] { return usersProcesses().empty(); });
    }

    nlohmann::json handle(const nlohmann::json& request)
    {
        const std::string op = request.value("op", "");
        bool ok = false;
        if (op == "machine-start") {
            // The user's machine file, with the account as its console user.
            std::ifstream in(request.value("file", ""));
            nlohmann::json description = nlohmann::json::parse(in, nullptr, false);
            if (description.is_object()) {
                // A road may have the session name its user an administrator.
                const nlohmann::json& asked = description["session"];
                const bool administrator = asked.is_object() && asked.value("administrator", false);
                description["session"] = {{"id", 1}, {"state", "active"}, {"uid", m_account.uid()},
                                          {"userName", m_account.name()}};
                if (administrator)
                    description["session"]["administrator"] = true;
                // The session's display is the one the user's side runs on, as a desktop's session
                // manager publishes it: the programs the service's launcher starts show there.
                const std::string display = request.value("display", "");
                if (nsh::session::isLocalXDisplay(display))
                    description["session"]["display"] = display;
                const fs::path file = m_root / "console-machine.json";
                std::ofstream(file) << description.dump(2);
                m_machine.reset();
                m_machine = std::make_unique<kindstest::RunningMachine>(file, m_root);
                ok = m_machine->isReady();
            }
        } else if (op == "machine-stop") {
            m_machine.reset();
            ok = true;
        } else if (op == "service-start") {
            m_service.reset();
            m_service = std::make_unique<ShippedService>(programFolder());
            ok = m_service->isRunning();
        } else if (op == "service-stop") {
            m_service.reset();
            ok = true;
        } else if (op == "administrator-run") {
            // A program of the suite that an administrator runs (the driver package's installer).
            std::vector<std::string> argv{(programFolder() / request.value("program", "")).string()};
            for (const auto& word : request.value("arguments", std::vector<std::string>{}))
                argv.push_back(word);
            std::string output;
            const int status = nsh::test::runProgram(argv, &output);
            return {{"ok", true}, {"status", status}, {"output", output}};
        }
        return {{"ok", ok}};
    }

    fs::path m_root;
    nsh::test::TestAccount m_account;
    nsh::test::ConsoleUserRun m_run;
    std::unique_ptr<kindstest::RunningMachine> m_machine;
    std::unique_ptr<ShippedService> m_service;
};

// What the user's side asks of the root side: true when it was done.
inline bool askRoot(const std::string& op, nlohmann::json request = nlohmann::json::object())
{
    request["op"] = op;
    return nsh::test::askRootSide(request).value("ok", false);
}

// Runs BODY as the console user, from the root side's run of the test; on the user's side, BODY.
// A fixture of a road walks it through this, and its own set-up runs on the user's side only.
inline void walkAsConsoleUser(const fs::path& root, const std::function<void()>& body)
{
    if (nsh::test::onConsoleUserSide()) {
        // Nothing of root's stays with the user's side.
        ASSERT_NE(::getuid(), 0u);
        ASSERT_EQ(::geteuid(), ::getuid());
        body();
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "the road is walked as an ordinary account, and only root can make one for the run";
    RootSide(root).walk();
}

// The folder the console user writes the road's files in: its own, in the test's root.
inline fs::path userFolder()
{
    return nsh::test::consoleUserWorkFolder();
}

// The machine in MACHINE_FILE started by the root side; its session names the display the user's
// side runs on.
inline bool startMachine(const fs::path& machineFile)
{
    const char* display = std::getenv("DISPLAY");
    return askRoot("machine-start", {{"file", fs::absolute(machineFile).string()}, {"display", display ? display : ""}});
}

class Road : public ::testing::Test {
protected:
    void walk(const std::function<void()>& body) { walkAsConsoleUser(root.path(), body); }

    // The machine starts, then the service, then the program's side registers with it. Without
    // the preference unticked every arrival would start the main program: the roads without a
    // display untick it first, as the user does in the preferences window, once the machine's
    // logon has made the user's home.
    void startSuite(const fs::path& machineFile, bool openOnConnect = false)
    {
        m_machineFile = machineFile;
        ASSERT_TRUE(startMachine(machineFile));
        ASSERT_TRUE(storePreference(L"Enable Blink", openOnConnect));
        startService();
    }
    void startService()
    {
        ASSERT_TRUE(askRoot("service-start"));
        client = std::make_unique<Client>();
        ASSERT_TRUE(client->waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    }
    void stopService()
    {
        client.reset();
        askRoot("service-stop");
    }
    // The machine is switched off and on again: the service goes first, as on a shutdown.
    void restartMachine()
    {
        stopService();
        askRoot("machine-stop");
        ASSERT_TRUE(startMachine(m_machineFile));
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
    std::unique_ptr<Client> client;

private:
    fs::path m_machineFile;
};


} // namespace roads
