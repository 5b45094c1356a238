// How fast the shipped service serves the default machine: from the start verb to the last drive
// of the first complete answer to "Command_SendMePresentDevices" (the start-up enumeration runs
// before the main loop takes any request, so that answer comes once every drive is built), and from
// a button's release to the launcher's start. Goals: 200 ms and 500 ms.
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <cstdio>
#include <ctime>

using namespace kindstest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 5;
constexpr int kPresses = 5;
constexpr double kHoldSeconds = 0.6;

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void report(const char* what, std::vector<double> ms, double goal)
{
    if (ms.empty()) {
        std::printf("%-44s no figure (see above)\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s min %7.1f ms  median %7.1f ms  max %7.1f ms  (goal %.0f ms, %d runs)\n", what, ms.front(),
                ms[ms.size() / 2], ms.back(), goal, static_cast<int>(ms.size()));
}

// Start to the last drive announced; the number of drives announced goes to DRIVES.
std::optional<double> timeStart(size_t& drives)
{
    fs::path program = serviceFolder() / "nemro_sh_service";
    Client client;
    auto started = Clock::now();
    if (run(program, {"start"}) != 0)
        return std::nullopt;
    // Asked until answered: a request sent before the bus root exists is not heard.
    const std::string barrier = "tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices";
    for (int attempt = 0; attempt < 500 && client.countOf(barrier) == 0; ++attempt) {
        client.request("Object_DeviceController", "Command_SendMePresentDevices");
        client.request("Object_DeviceController", "Command_SendMePresentDevices", {"barrier"});
        client.waitFor(barrier, 1, std::chrono::seconds(0));
        nsh::window::EventLoop::current()->runUntil([&] { return client.countOf(barrier) > 0; },
                                                   std::chrono::milliseconds(20));
    }
    std::optional<Clock::time_point> last;
    drives = 0;
    for (size_t i = 0; i < client.lines.size() && client.lines[i] != barrier; ++i) {
        if (client.lines[i].rfind("tester: Notification_DeviceAppeared ", 0) == 0) {
            last = client.arrivals[i];
            ++drives;
        }
    }
    run(program, {"stop"});
    ShippedService::waitForState(nsh::service::kServiceStopped);
    if (!last)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*last - started).count();
}

// Release of a short press of DRIVE to the start of the launcher run it causes.
std::optional<double> timePress(const std::string& drive)
{
    size_t before = launcherRuns().size();
    int64_t pressed = monotonicNs();
    if (simulator({"press", drive, "--hold", std::to_string(kHoldSeconds)}) != 0)
        return std::nullopt;
    int64_t released = pressed + static_cast<int64_t>(kHoldSeconds * 1e9);
    std::optional<int64_t> launched;
    nsh::test::waitFor([&] {
        std::vector<LauncherRun> runs = launcherRuns();
        for (size_t i = before; i < runs.size(); ++i)
            if (runs[i].words.rfind("ExecuteForEvent|", 0) == 0) {
                launched = runs[i].startedNs;
                return true;
            }
        return false;
    }, std::chrono::seconds(10));
    if (!launched)
        return std::nullopt;
    // Polls run every 400 ms: the next press starts after a full idle period.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return (*launched - released) / 1e6;
}

} // namespace

int main()
{
    nsh::test::TempRoot root;
    RunningMachine machine(nsh::test::defaultMachineFile(), root.path());
    if (!machine.isReady()) {
        std::fprintf(stderr, "the machine did not start\n");
        return 1;
    }
    fs::path program = serviceFolder() / "nemro_sh_service";
    std::vector<double> starts;
    size_t served = 0;
    {
        ShippedService service;
        if (!service.isRunning()) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        // The first run settles the machine (disks started, filter started); then the timed runs.
        run(program, {"stop"});
        ShippedService::waitForState(nsh::service::kServiceStopped);
        for (int i = 0; i < kStarts; ++i) {
            size_t drives = 0;
            std::optional<double> ms = timeStart(drives);
            if (ms)
                starts.push_back(*ms);
            else
                std::printf("start %d: no drive announced\n", i + 1);
            if (served != 0 && drives != served)
                std::printf("start %d: %zu drives announced, %zu before\n", i + 1, drives, served);
            served = std::max(served, drives);
        }
        run(program, {"start"});
        ShippedService::waitForState(nsh::service::kServiceRunning);
        Client client;
        client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1");

        std::vector<double> zephyr, combo;
        for (int i = 0; i < kPresses; ++i) {
            if (auto ms = timePress("zephyr"))
                zephyr.push_back(*ms);
            if (auto ms = timePress("combo-button"))
                combo.push_back(*ms);
        }
        std::printf("Nemro Storage Hub service on the default machine (%zu drives served)\n", served);
        report("start to the last drive announced", starts, 200);
        report("zephyr release to the launcher's start", zephyr, 500);
        report("combo with button release to launcher start", combo, 500);
    }
    return 0;
}
