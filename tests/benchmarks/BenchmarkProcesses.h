// What the benchmarks ask of the processes they run: a program's process under this NSH_ROOT, the
// processor time a process has used, and the drives' ids as the service announces them.
#pragma once

#include "simulator/TestMachine.h"
#include "system/kinds/ShippedService.h"

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>

namespace kindstest {

// The process of this root whose program is PROGRAM, or -1.
inline pid_t processOf(const fs::path& program)
{
    std::string root = "NSH_ROOT=" + nsh::paths::nshRoot().value_or(fs::path()).string();
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (proc != nullptr && found < 0) {
        dirent* entry = ::readdir(proc);
        if (entry == nullptr)
            break;
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", ec);
        if (ec || fs::weakly_canonical(exe, ec) != fs::weakly_canonical(program, ec))
            continue;
        std::ifstream in(fs::path("/proc") / entry->d_name / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(root + '\0') != std::string::npos)
            found = pid;
    }
    if (proc != nullptr)
        ::closedir(proc);
    return found;
}

// The default machine with the account UID, NAME as its console user: its file, written in ROOT,
// which the other accounts may walk through.
inline fs::path consoleUserMachineFile(const fs::path& root, uid_t uid, const std::string& name)
{
    fs::permissions(root, fs::perms(0755));
    nlohmann::json description = nlohmann::json::parse(std::ifstream(nsh::test::defaultMachineFile()));
    description["session"] = {{"id", 1}, {"state", "active"}, {"uid", uid}, {"userName", name}};
    fs::path machineFile = root / "console-user.json";
    std::ofstream(machineFile) << description.dump(2);
    return machineFile;
}

// The processor time the process has used, in seconds (user and system, its ended threads too),
// read from its CPU-time clock: exact to the nanosecond, where /proc's figures move in whole
// clock ticks (10 ms, a twentieth of the idle goal over the window). 0 when the process is gone.
inline double cpuSeconds(pid_t pid)
{
    clockid_t clock{};
    timespec used{};
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Start-up has settled once the launcher has been asked for the blink preference of each drive
// served (runs from FIRST on): those runs are made beside the main loop.
inline void waitForStartUpLauncherRuns(size_t first, size_t drives)
{
    nsh::test::waitFor([&] {
        std::vector<LauncherRun> runs = launcherRuns();
        size_t asked = 0;
        for (size_t i = first; i < runs.size(); ++i)
            asked += runs[i].words.rfind("GetBlinkPreference", 0) == 0 ? 1 : 0;
        return asked >= drives;
    }, std::chrono::seconds(20));
    // The last run has written its record; it ends and is reaped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The drives' ids by device type, from the service's answer to "Command_SendMePresentDevices".
inline std::map<std::string, std::string> idsByType(Client& client)
{
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    client.barrier();
    std::map<std::string, std::string> ids;
    for (const std::string& line : client.lines) {
        std::istringstream words(line);
        std::string object, command, id, type;
        if (words >> object >> command >> id >> type && command == "Notification_DeviceAppeared")
            ids.emplace(type, id);
    }
    return ids;
}

} // namespace kindstest
