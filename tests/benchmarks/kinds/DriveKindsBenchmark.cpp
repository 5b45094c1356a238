// How fast and how cheaply the shipped service serves the simulated machine, each figure printed
// with its goal and the ratio of figure to goal:
// - start to the last drive announced on the default machine, p50 of 10 starts (goal 200 ms): the
//   start verb to the last drive of the first complete answer to "Command_SendMePresentDevices"
//   (the start-up enumeration runs before the main loop takes any request);
// - the idle cost of the service and of the simulated machine, in % of one core, on the default
//   machine (three polled buttons; goal 0.2 %) and on a machine of sixteen polled button drives
//   (goal 1 %);
// - presses: N short and N long presses of each button drive of the default machine, pressed
//   together; each must give exactly one launcher start of its event (goal: no loss, no extra),
//   and a short press's release to the launcher's start.
//
//   bench_drive_kinds [PRESSES]     (default 50 of each kind per drive)
#include "benchmarks/BenchmarkProcesses.h"
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sstream>

using namespace kindstest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 10;
constexpr double kShortHold = 0.6;
constexpr double kLongHold = 2.0;
constexpr std::chrono::seconds kIdleWindow{20};
// The idle window opens this long after the start-up has settled: the first polls and the last
// start-up reads are over by then (in the first two seconds the service still costs about twice
// its steady figure).
constexpr std::chrono::seconds kIdleSettle{3};

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void figure(const char* what, double value, const char* unit, double goal)
{
    std::printf("%-52s %8.2f %-3s goal %7.2f %-3s ratio %.2f %s\n", what, value, unit, goal, unit, value / goal,
                value <= goal ? "(met)" : "(NOT met)");
}


// The processor time a start costs, in ms: the service's own until its first answer (its whole
// life by then: the start-up enumeration and the launcher runs it waits for), the machine's over
// the same span, and the start verb's.
struct StartCost {
    double service = 0;
    double machine = 0;
    double verb = 0;
};

double childrenCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Start to the last drive announced; the number of drives announced goes to DRIVES, what the
// start cost to COST.
std::optional<double> timeStart(size_t& drives, StartCost& cost)
{
    fs::path program = serviceFolder() / "nemro_sh_service";
    Client client;
    pid_t machine = processOf(simulatorProgram());
    double machineBefore = cpuSeconds(machine);
    double verbBefore = childrenCpuSeconds();
    auto started = Clock::now();
    if (run(program, {"start"}) != 0)
        return std::nullopt;
    // Asked until answered: a request sent before the bus root exists is not heard.
    const std::string barrier = "tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices";
    for (int attempt = 0; attempt < 500 && client.countOf(barrier) == 0; ++attempt) {
        client.request("Object_DeviceController", "Command_SendMePresentDevices");
        client.request("Object_DeviceController", "Command_SendMePresentDevices", {"barrier"});
        nsh::window::EventLoop::current()->runUntil([&] { return client.countOf(barrier) > 0; },
                                                   std::chrono::milliseconds(20));
    }
    // Requests answered while the service was still starting answer again: the start ends when
    // the last of the drives is first announced.
    std::optional<Clock::time_point> last;
    std::set<std::string> seen;
    for (size_t i = 0; i < client.lines.size() && client.lines[i] != barrier; ++i) {
        if (client.lines[i].rfind("tester: Notification_DeviceAppeared ", 0) == 0 && seen.insert(client.lines[i]).second)
            last = client.arrivals[i];
    }
    drives = seen.size();
    cost.machine = 1000 * (cpuSeconds(machine) - machineBefore);
    cost.verb = 1000 * (childrenCpuSeconds() - verbBefore);
    cost.service = 1000 * cpuSeconds(processOf(program));
    run(program, {"stop"});
    ShippedService::waitForState(nsh::service::kServiceStopped);
    if (!last)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*last - started).count();
}

// The idle cost of the service and the machine over the window, in % of one core, once settled.
std::pair<double, double> idleCost()
{
    pid_t service = processOf(serviceFolder() / "nemro_sh_service");
    pid_t machine = processOf(simulatorProgram());
    if (service < 0 || machine < 0)
        return {-1, -1};
    std::this_thread::sleep_for(kIdleSettle);
    double s0 = cpuSeconds(service), m0 = cpuSeconds(machine);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {100 * (cpuSeconds(service) - s0) / seconds, 100 * (cpuSeconds(machine) - m0) / seconds};
}


struct PressFigures {
    int pressed = 0;
    int lost = 0;
    int extra = 0;
    std::vector<double> releaseToStart;
};

// Presses the drives together, short or long, ROUNDS times; each press must give one launcher
// start of its event for its drive.
void pressRounds(const std::vector<std::pair<std::string, std::string>>& drives, bool longPress, int rounds,
                 std::map<std::string, PressFigures>& figures)
{
    const std::string event = longPress ? "Event_ButtonClicked_Long" : "Event_ButtonClicked";
    double hold = longPress ? kLongHold : kShortHold;
    for (int round = 0; round < rounds; ++round) {
        size_t before = launcherRuns().size();
        std::vector<pid_t> presses;
        int64_t pressed = monotonicNs();
        for (const auto& [name, id] : drives)
            presses.push_back(spawn(simulatorProgram(), {"press", name, "--hold", std::to_string(hold)}));
        for (pid_t p : presses) {
            int status = 0;
            waitpid(p, &status, 0);
        }
        int64_t released = pressed + static_cast<int64_t>(hold * 1e9);
        auto startsOf = [&](const std::string& id, std::vector<int64_t>* when = nullptr) {
            int count = 0;
            std::vector<LauncherRun> runs = launcherRuns();
            for (size_t i = before; i < runs.size(); ++i) {
                if (runs[i].words.rfind("ExecuteForEvent|" + id + "|", 0) == 0) {
                    ++count;
                    if (when != nullptr && runs[i].words.rfind("ExecuteForEvent|" + id + "|" + event + "|", 0) == 0)
                        when->push_back(runs[i].startedNs);
                }
            }
            return count;
        };
        nsh::test::waitFor([&] {
            for (const auto& [name, id] : drives)
                if (startsOf(id) == 0)
                    return false;
            return true;
        }, std::chrono::seconds(10));
        // Two polls past the release: the press has ended on every drive, and a second start
        // would have come.
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        for (const auto& [name, id] : drives) {
            std::vector<int64_t> when;
            int all = startsOf(id, &when);
            PressFigures& f = figures[name + (longPress ? " long" : " short")];
            ++f.pressed;
            if (when.empty())
                ++f.lost;
            f.extra += all - (when.empty() ? 0 : 1);
            if (!longPress && !when.empty())
                f.releaseToStart.push_back((when.front() - released) / 1e6);
        }
    }
}

bool startService(ShippedService& service, Client*& client, std::unique_ptr<Client>& holder)
{
    if (!service.isRunning())
        return false;
    holder = std::make_unique<Client>();
    client = holder.get();
    return client->waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1");
}

} // namespace

int main(int argc, char** argv)
{
    int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    fs::path program = serviceFolder() / "nemro_sh_service";
    std::printf("Nemro Storage Hub service on the simulated machine\n");
    {
        nsh::test::TempRoot root;
        RunningMachine machine(nsh::test::defaultMachineFile(), root.path());
        if (!machine.isReady()) {
            std::fprintf(stderr, "the machine did not start\n");
            return 1;
        }
        std::vector<double> starts, serviceCpu, machineCpu, verbCpu;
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
                StartCost cost;
                std::optional<double> ms = timeStart(drives, cost);
                if (ms) {
                    starts.push_back(*ms);
                    serviceCpu.push_back(cost.service);
                    machineCpu.push_back(cost.machine);
                    verbCpu.push_back(cost.verb);
                }
                else
                    std::printf("start %d: no drive announced\n", i + 1);
                if (served != 0 && drives != served)
                    std::printf("start %d: %zu drives announced, %zu before\n", i + 1, drives, served);
                served = std::max(served, drives);
            }
            size_t firstRun = launcherRuns().size();
            run(program, {"start"});
            nsh::test::waitForServiceReachable(ShippedService::kName);
            Client client;
            client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1");
            std::map<std::string, std::string> ids = idsByType(client);
            waitForStartUpLauncherRuns(firstRun, served);

            std::printf("default machine: %zu drives served; start to the last drive announced, %d starts: min %.1f "
                        "max %.1f ms\n",
                        served, static_cast<int>(starts.size()), starts.empty() ? 0 : *std::min_element(starts.begin(), starts.end()),
                        starts.empty() ? 0 : *std::max_element(starts.begin(), starts.end()));
            figure("start to the last drive announced, p50", median(starts), "ms", 200);
            std::printf("start-up processor time, p50: service %.1f ms, machine %.1f ms, start verb %.1f ms\n",
                        median(serviceCpu), median(machineCpu), median(verbCpu));
            std::fflush(stdout);

            auto [serviceIdle, machineIdle] = idleCost();
            figure("idle service, default machine (3 polled buttons)", serviceIdle, "%", 0.2);
            figure("idle simulated machine, default machine", machineIdle, "%", 0.2);
            std::fflush(stdout);

            std::vector<std::pair<std::string, std::string>> drives = {
                {"k7", ids["k7Entreprise"]}, {"zephyr", ids["zephyrMeld"]}, {"combo-button", ids["Usb3ComboDeviceWithButton"]}};
            std::map<std::string, PressFigures> figures;
            pressRounds(drives, false, presses, figures);
            pressRounds(drives, true, presses, figures);
            int lost = 0, extra = 0;
            for (const auto& [name, f] : figures) {
                std::printf("%-22s %3d pressed, %d lost, %d extra", name.c_str(), f.pressed, f.lost, f.extra);
                if (!f.releaseToStart.empty())
                    std::printf(", release to launcher start median %.1f ms", median(f.releaseToStart));
                std::printf("\n");
                lost += f.lost;
                extra += f.extra;
            }
            std::printf("%-52s %8d     goal %7d     (%s)\n", "presses lost or doubled", lost + extra, 0,
                        lost + extra == 0 ? "met" : "NOT met");
            std::fflush(stdout);
        }
    }
    {
        nsh::test::TempRoot root;
        RunningMachine machine(fs::path(NSH_BENCH_SOURCE) / "sixteen-buttons.json", root.path());
        ShippedService service;
        Client* client = nullptr;
        std::unique_ptr<Client> holder;
        if (!machine.isReady() || !startService(service, client, holder)) {
            std::fprintf(stderr, "the sixteen-button machine or its service did not start\n");
            return 1;
        }
        idsByType(*client);
        size_t served = 0;
        for (const std::string& line : client->lines)
            served += line.rfind("tester: Notification_DeviceAppeared ", 0) == 0 ? 1 : 0;
        std::printf("sixteen-button machine: %zu drives served\n", served);
        waitForStartUpLauncherRuns(0, served);
        auto [serviceIdle, machineIdle] = idleCost();
        figure("idle service, 16 polled button drives", serviceIdle, "%", 1.0);
        figure("idle simulated machine, 16 polled button drives", machineIdle, "%", 1.0);
    }
    return 0;
}
