// Presses made while drives come and go, on a machine of many polled button drives (63 by default:
// zephyr, combo with a button and k7 on eSATA in turn), the shipped service beside the kinds'
// recording launcher. Each round unplugs BURST other drives at once, then plugs them in again at
// once; while each half of the round is under way every pressed drive is pressed once (held
// 0.6 s, the presses spread over the first 1.5 s of the burst). Each press must give exactly one
// launcher start of "Event_ButtonClicked" for its drive (goal: none lost, none doubled). The user's
// preference opens the main program on every drive that arrives ("ShowInfo", through the launcher,
// which takes 400 ms a run to hand it over to a main program busy with many drives). The time
// the service takes to answer a listing ("Command_SendMePresentDevices") sent with the burst is
// printed beside it.
//
//   bench_arrival_presses [ROUNDS [DRIVES [BURST [PRESSED]]]]   (default 5 rounds, 63 drives, a
//   burst of 10, 12 drives pressed)
#include "benchmarks/BenchmarkProcesses.h"
#include "benchmarks/ButtonDriveMachine.h"
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <set>

using namespace kindstest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kHold = 0.6;
// How long each "ShowInfo" run of the launcher takes: a main program listing 63 drives takes
// about as long to take each hand-over.
constexpr int kExecuteMs = 400;
constexpr std::chrono::milliseconds kPressSpread{1500};
const std::string kAppeared = "notified: Notification_DeviceAppeared ";
const std::string kDisappeared = "notified: Notification_DeviceDisappeared ";

// The drives of the machine by name: whether a volume of theirs has a letter.
struct MachineDrive {
    bool lettered = false;
};

std::map<std::string, MachineDrive> machineDrives()
{
    std::map<std::string, MachineDrive> drives;
    const nlohmann::json status = machineStatus();
    for (const auto& d : status["drives"]) {
        MachineDrive drive;
        for (const auto& v : d.value("volumes", nlohmann::json::array()))
            drive.lettered = drive.lettered || !v.value("letter", std::string()).empty();
        drives[d["name"].get<std::string>()] = drive;
    }
    return drives;
}

// The ids the service lists now.
std::set<std::string> listedIds(Client& client)
{
    size_t from = client.lines.size();
    client.request("Object_DeviceController", "Command_SendMePresentDevices");
    client.barrier();
    std::set<std::string> ids;
    for (size_t i = from; i < client.lines.size(); ++i) {
        const std::string prefix = "tester: Notification_DeviceAppeared ";
        if (client.lines[i].rfind(prefix, 0) == 0) {
            std::string rest = client.lines[i].substr(prefix.size());
            ids.insert(rest.substr(0, rest.find(' ')));
        }
    }
    return ids;
}

size_t linesStarting(const Client& client, const std::string& prefix, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < client.lines.size(); ++i)
        n += client.lines[i].rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Presses NAME alone: the device id of the launcher start it gave, or "" when none came.
std::string idOfPress(const std::string& name)
{
    const size_t before = launcherRuns().size();
    run(simulatorProgram(), {"press", name, "--hold", std::to_string(kHold)});
    std::string id;
    nsh::test::waitFor([&] {
        std::vector<LauncherRun> runs = launcherRuns();
        for (size_t i = before; i < runs.size() && id.empty(); ++i)
            if (runs[i].words.rfind("ExecuteForEvent|", 0) == 0)
                id = runs[i].words.substr(16, runs[i].words.find('|', 16) - 16);
        return !id.empty();
    }, std::chrono::seconds(5));
    return id;
}

struct Figures {
    int pressed = 0;
    int lost = 0;
    int extra = 0;
    std::vector<double> listing;
};

// One half of a round: the burst's VERB ("unplug" or "plug") on every drive of BURST at once, the
// pressed drives pressed meanwhile; the presses' runs counted once the burst's notifications came.
void halfRound(Client& client, const std::string& verb, const std::vector<std::string>& burst,
               const std::map<std::string, std::string>& pressed, Figures& figures)
{
    const size_t runsBefore = launcherRuns().size();
    const size_t linesBefore = client.lines.size();
    std::vector<pid_t> children;
    auto start = Clock::now();
    for (const std::string& name : burst)
        children.push_back(spawn(simulatorProgram(), {verb, name}));
    // A listing asked with the burst, timed to its answer.
    const size_t barriers = client.countOf("tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices");
    client.request("Object_DeviceController", "Command_SendMePresentDevices", {"barrier"});
    auto asked = Clock::now();
    bool answered = false;
    auto listingAnswered = [&] {
        if (!answered && client.countOf("tester: Error_WrongParams Object_DeviceController Command_SendMePresentDevices") >
                             barriers) {
            answered = true;
            figures.listing.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        return answered;
    };
    size_t i = 0;
    for (const auto& [name, id] : pressed) {
        auto due = start + kPressSpread * static_cast<long>(i++) / static_cast<long>(pressed.size());
        nsh::window::EventLoop::current()->runUntil([&] { return listingAnswered() && Clock::now() >= due; },
                                                   std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now())));
        children.push_back(spawn(simulatorProgram(), {"press", name, "--hold", std::to_string(kHold)}));
    }
    nsh::window::EventLoop::current()->runUntil(listingAnswered, std::chrono::seconds(30));
    for (pid_t p : children)
        waitpid(p, nullptr, 0);
    // The burst is over once the service told of every drive of it.
    const std::string& told = verb == "plug" ? kAppeared : kDisappeared;
    client.waitUntil([&] { return linesStarting(client, told, linesBefore) >= burst.size(); });
    auto startsOf = [&](const std::string& id) {
        int count = 0;
        std::vector<LauncherRun> runs = launcherRuns();
        for (size_t i = runsBefore; i < runs.size(); ++i)
            count += runs[i].words.rfind("ExecuteForEvent|" + id + "|", 0) == 0 ? 1 : 0;
        return count;
    };
    nsh::test::waitFor([&] {
        for (const auto& [name, id] : pressed)
            if (startsOf(id) == 0)
                return false;
        return true;
    }, std::chrono::seconds(10));
    // Two polls past the last release: a second start would have come.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    for (const auto& [name, id] : pressed) {
        int starts = startsOf(id);
        ++figures.pressed;
        figures.lost += starts == 0 ? 1 : 0;
        figures.extra += std::max(0, starts - 1);
        if (starts == 0)
            std::printf("  %s: a press of %s gave no launcher start\n", verb.c_str(), name.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const size_t count = argc > 2 ? std::max(2ul, std::strtoul(argv[2], nullptr, 10)) : 63;
    const size_t burstSize = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
    const size_t pressedSize = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 12;
    nsh::test::TempRoot root;
    RunningMachine machine(machineOfButtonDrives(count, fs::path(NSH_KINDS_SOURCE) / "sixteen-buttons.json", root.path()),
                           root.path());
    if (!machine.isReady()) {
        std::printf("cannot start: the machine did not start: no figure\n");
        return 1;
    }
    // The console user's preference opens the main program on each drive that arrives (the
    // default), and the main program, busy with many drives, takes a while to take each hand-over.
    fs::create_directories(launcherFolder());
    std::ofstream(launcherFolder() / "blink-preference") << "1\n";
    std::ofstream(launcherFolder() / "execute-ms") << kExecuteMs << "\n";
    ShippedService service;
    if (!service.isRunning()) {
        std::printf("cannot start: the service did not start: no figure\n");
        return 1;
    }
    Client client;
    client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1");
    std::set<std::string> ids;
    nsh::test::waitFor([&] { return (ids = listedIds(client)).size() >= count; }, std::chrono::seconds(60));
    waitForStartUpLauncherRuns(0, ids.size());
    // The drives pressed: the first ones with a letter (a zephyr's button is read through its
    // letter), each pressed alone once to learn the id its launcher runs carry; the burst: the
    // drives after them.
    std::map<std::string, MachineDrive> drives = machineDrives();
    std::map<std::string, std::string> pressed;
    std::vector<std::string> burst;
    for (size_t i = 1; i <= count; ++i) {
        const char* kinds[] = {"zephyr-", "combo-button-", "k7-"};
        std::string name = kinds[(i - 1) % 3] + std::to_string(i);
        if (pressed.size() < pressedSize) {
            if (drives[name].lettered) {
                std::string id = idOfPress(name);
                if (id.empty())
                    std::printf("  a press of %s gave no launcher start before the bursts\n", name.c_str());
                else
                    pressed[name] = id;
            }
        } else if (burst.size() < burstSize) {
            burst.push_back(name);
        }
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%zu drives served of %zu; %zu pressed, a burst of %zu (load average %.2f %.2f %.2f)\n", ids.size(),
                count, pressed.size(), burst.size(), load[0], load[1], load[2]);
    if (ids.size() < count || pressed.size() < pressedSize || burst.size() < burstSize) {
        std::printf("cannot start: not every drive served, or too few to press: no figure\n");
        for (const std::string& id : ids)
            std::printf("  listed: %s\n", id.c_str());
        for (const auto& [name, drive] : drives)
            std::printf("  in the machine: %s%s\n", name.c_str(), drive.lettered ? ", with a letter" : "");
        return 1;
    }
    std::fflush(stdout);
    Figures unplugs, plugs;
    for (int round = 0; round < rounds; ++round) {
        halfRound(client, "unplug", burst, pressed, unplugs);
        halfRound(client, "plug", burst, pressed, plugs);
    }
    auto row = [](const char* what, const Figures& f) {
        std::vector<double> listing = f.listing;
        std::sort(listing.begin(), listing.end());
        std::printf("%-36s %3d pressed, %d lost, %d extra; listing answered in %.0f ms (median), %.0f ms (max)\n", what,
                    f.pressed, f.lost, f.extra, listing.empty() ? -1.0 : listing[listing.size() / 2],
                    listing.empty() ? -1.0 : listing.back());
    };
    row("while the burst is unplugged", unplugs);
    row("while the burst is plugged in", plugs);
    int wrong = unplugs.lost + unplugs.extra + plugs.lost + plugs.extra;
    std::printf("%-52s %8d     goal %7d     (%s)\n", "presses lost or doubled while drives come and go", wrong, 0,
                wrong == 0 ? "met" : "NOT met");
    return 0;
}
