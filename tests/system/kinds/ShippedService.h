// The shipped service on the default machine, as separate processes under the caller's NSH_ROOT:
// the machine served by nsh_simulator, the service copied beside the kinds' recording launcher
// (the service finds its launcher and bridge library beside itself), and a windowed program's side
// of the bus that keeps every message it receives as "OBJECT: COMMAND ARG ...".
#pragma once

#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/service/ServiceManager.h"
#include "platform/window/EventLoop.h"
#include "support/RunningSimulator.h"
#include "support/ServiceState.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kindstest {

namespace fs = std::filesystem;

inline fs::path serviceFolder()
{
    return nsh::test::binaryFolder() / "kinds-service";
}

inline fs::path simulatorProgram()
{
    return nsh::test::binaryFolder().parent_path() / "bin" / "nsh_simulator";
}

// Starts PROGRAM with ARGUMENTS, its output and errors to LOG (or dropped); the child's pid.
inline pid_t spawn(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& log = {})
{
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string target = log.empty() ? "/dev/null" : log.string();
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

inline int run(const fs::path& program, const std::vector<std::string>& arguments)
{
    pid_t child = spawn(program, arguments);
    if (child < 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int simulator(const std::vector<std::string>& arguments)
{
    return run(simulatorProgram(), arguments);
}

// nsh_simulator serving MACHINE_FILE until the object goes (SIGTERM).
class RunningMachine : public nsh::test::RunningSimulator {
public:
    RunningMachine(const fs::path& machineFile, const fs::path& logFolder)
        : RunningSimulator(machineFile, logFolder / "simulator.log")
    {
    }
};

// The running machine's status as nsh_simulator prints it on its standard output (its errors go
// to the test's own). When the answer is not a status (the machine did not answer, or answered
// something else), a status without drives: a caller looking for a drive finds none and may ask
// again, never indexes what was not parsed.
inline nlohmann::json machineStatus()
{
    nlohmann::json status = nlohmann::json::object();
    std::string output;
    if (nsh::test::runSimulator({"status"}, &output) == 0)
        status = nlohmann::json::parse(output, nullptr, false);
    if (!status.is_object())
        status = nlohmann::json::object();
    if (!status.contains("drives") || !status["drives"].is_array())
        status["drives"] = nlohmann::json::array();
    nlohmann::json& drives = status["drives"];
    drives.erase(std::remove_if(drives.begin(), drives.end(),
                                [](const nlohmann::json& d) { return !d.is_object() || !d.contains("name"); }),
                 drives.end());
    return status;
}

// The status of the drive called NAME, or an empty object.
inline nlohmann::json driveStatus(const std::string& name)
{
    nlohmann::json status = machineStatus();
    for (const auto& d : status["drives"])
        if (d["name"] == name)
            return d;
    return nlohmann::json::object();
}

// Every drive but NAME, with its disk number and volumes as the status shows them: what work on
// NAME's disk must leave alone.
inline nlohmann::json otherDrives(const std::string& name)
{
    const nlohmann::json status = machineStatus();
    nlohmann::json others = nlohmann::json::object();
    for (const auto& d : status["drives"])
        if (d["name"] != name)
            others[d["name"].get<std::string>()] = {d.value("diskNumber", -1), d["volumes"]};
    return others;
}

// The labels of the volumes of the drive called NAME.
inline std::vector<std::string> volumeLabelsOf(const std::string& name)
{
    const nlohmann::json volumes = driveStatus(name).value("volumes", nlohmann::json::array());
    std::vector<std::string> labels;
    for (const auto& volume : volumes)
        labels.push_back(volume.value("label", ""));
    return labels;
}

// The users in the firmware of the drive called NAME, as "number name type".
inline std::vector<std::string> firmwareUsersOf(const std::string& name)
{
    const nlohmann::json state = driveStatus(name).value("firmwareState", nlohmann::json::object());
    std::vector<std::string> users;
    for (const auto& u : state.value("users", nlohmann::json::array()))
        users.push_back(std::to_string(u["number"].get<int>()) + " " + u["name"].get<std::string>() + " " +
                        u["type"].get<std::string>());
    return users;
}

inline fs::path launcherFolder()
{
    return nsh::paths::nshRoot().value_or("/tmp") / "kinds-launcher";
}

// The shipped service installed and started from FOLDER (by default its folder beside the recording
// launcher); stopped and removed when the object goes.
class ShippedService {
public:
    static constexpr const wchar_t* kName = L"NemroStorageHubService";

    // The service installed from FOLDER (by default the one beside the recording launcher).
    explicit ShippedService(fs::path folder = serviceFolder()) : m_folder(std::move(folder))
    {
        fs::create_directories(launcherFolder());
        m_started = run(m_folder / "nemro_sh_service", {"install"}) == 0 && start();
    }
    ~ShippedService()
    {
        stop();
        run(m_folder / "nemro_sh_service", {"uninstall"});
    }
    bool isRunning() const { return m_started; }
    // Starts the installed service (again); true once it runs and its pipe is there.
    bool start()
    {
        return run(m_folder / "nemro_sh_service", {"start"}) == 0 && nsh::test::waitForServiceReachable(kName);
    }
    // Asks the service to stop; true once it has.
    bool stop()
    {
        run(m_folder / "nemro_sh_service", {"stop"});
        return waitForState(nsh::service::kServiceStopped);
    }

    static bool waitForState(uint32_t state) { return nsh::test::waitForServiceState(kName, state); }

private:
    fs::path m_folder;
    bool m_started = false;
};

// One run of the recording launcher: when it started (monotonic clock) and its words joined by "|".
struct LauncherRun {
    int64_t startedNs = 0;
    std::string words;
};

inline std::vector<LauncherRun> launcherRuns()
{
    std::vector<LauncherRun> runs;
    std::ifstream in(launcherFolder() / "calls.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        runs.push_back({std::stoll(line.substr(0, tab)), line.substr(tab + 1)});
    }
    return runs;
}

// Stores the action the launcher answers for DEVICE and EVENT.
inline void storeEventAction(const std::string& device, const std::string& event, const std::string& action,
                             const std::string& option)
{
    std::ofstream(launcherFolder() / ("action-" + device + "-" + event)) << action << "\n" << option << "\n";
}

// A windowed program's side: its root with a notification object registered with the service, and
// "tester", the reply-to of its requests.
class Client {
public:
    class Recorder : public DispatcherObject {
    public:
        Recorder(DispatcherRoot& root, const std::string& name, Client& owner) : DispatcherObject(root, name), m_owner(owner)
        {
        }
        void performMessage(const DispatcherMessage& message) override
        {
            std::string line = name() + ": " + message.command();
            for (const std::string& a : message.arguments())
                line += " " + a;
            m_owner.received(line);
        }

    private:
        Client& m_owner;
    };

    Client() { m_root.setNotificationObject(&m_notified); }

    void request(const std::string& object, const std::string& command, const std::vector<std::string>& arguments = {})
    {
        m_root.sendToService(object, "tester", command, arguments);
    }
    // Runs the loop until LINE has arrived COUNT times in all.
    bool waitFor(const std::string& line, size_t count = 1, std::chrono::seconds deadline = std::chrono::seconds(30))
    {
        return nsh::window::EventLoop::current()->runUntil([&] { return countOf(line) >= count; }, deadline);
    }
    bool waitUntil(const std::function<bool()>& condition)
    {
        return nsh::window::EventLoop::current()->runUntil(condition, std::chrono::seconds(30));
    }
    // Sends COMMAND to OBJECT and waits for its answer; the arguments of the answer as received.
    std::string ask(const std::string& object, const std::string& command, const std::vector<std::string>& arguments = {})
    {
        const std::string prefix = "tester: " + command + "_Result";
        const size_t before = countStarting(prefix);
        request(object, command, arguments);
        if (!waitUntil([&] { return countStarting(prefix) > before; }))
            return "no answer";
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return it->substr(prefix.size());
        return "no answer";
    }
    size_t countOf(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    size_t countStarting(const std::string& prefix) const
    {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // A round trip to the controller: whatever the service sent before its answer has arrived.
    bool barrier()
    {
        request("Object_DeviceController", "Command_SendMePresentDevices", {"barrier"});
        return waitFor("tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices", ++m_barriers);
    }
    // A round trip through DEVICE's own thread: whatever the service sent for the drive's earlier
    // requests (their answers and the notifications after them) has arrived. COMMAND is one the
    // drive answers without changing anything.
    bool deviceBarrier(const std::string& device, const std::string& command)
    {
        const std::string prefix = "tester: " + command + "_Result";
        const size_t before = countStarting(prefix);
        request(device, command);
        return waitUntil([&] { return countStarting(prefix) > before; });
    }
    void received(const std::string& line)
    {
        lines.push_back(line);
        arrivals.push_back(std::chrono::steady_clock::now());
    }

    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> arrivals;

private:
    DispatcherRoot m_root{makeProcessRootName()};
    Recorder m_array{m_root, kDeviceArrayObjectName, *this};
    Recorder m_tester{m_root, "tester", *this};
    Recorder m_notified{m_root, "notified", *this};
    size_t m_barriers = 0;
};

} // namespace kindstest
