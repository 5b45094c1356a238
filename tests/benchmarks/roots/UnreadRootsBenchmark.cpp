// The shipped service on the default machine while one process of an ordinary account binds more
// roots than the service keeps connections to for one uid, none of which ever accepts or reads,
// and names them in turn as the reply-to root of requests to a missing object with a long name
// (each answer, "Error_NoSuchObject", about 3.7 KB). Each figure with its goal:
// - the descriptors and memory the service holds beyond its idle figures, at the peak and once the
//   process has ended (goal: at most one uid's bounds at the peak, 48 connections and 4 MiB
//   waiting, with the 16 connections one uid may have waiting at the service's own pipe: 64
//   descriptors and 16 MB; 2 descriptors and 8 MB after);
// - the system account's "Command_GetDeviceName" answer times meanwhile (goal p99 100 ms);
// first for the console user, then for a local account without the console session.
//
//   bench_unread_roots [ROOTS] [ROUNDS] [EACH]   (default 60 roots, 6 rounds of 300 requests a root:
//                                                 each round fills every root's quota)
#include "benchmarks/BenchmarkProcesses.h"

#include "platform/ipc/MessagePipe.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"
#include "support/TestAccount.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>

using namespace kindstest;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::unique_ptr<nsh::ipc::PipeListener>>& unreadRoots()
{
    static std::vector<std::unique_ptr<nsh::ipc::PipeListener>> roots;
    return roots;
}

// The agent's bodies, under the NSH_ROOT given first (the agents are forked before it is made).
std::vector<nsh::test::OtherUserAgent::Body> readerBodies()
{
    return {
        // 0: "NSH_ROOT COUNT": binds COUNT roots that are never served; how many were made.
        [](const std::string& argument) {
            std::istringstream words(argument);
            std::string nshRoot;
            size_t count = 0;
            words >> nshRoot >> count;
            ::setenv("NSH_ROOT", nshRoot.c_str(), 1);
            for (size_t i = 0; i < count; ++i) {
                int error = 0;
                auto root = nsh::ipc::PipeListener::create("Unread:" + std::to_string(::getpid()) + "." + std::to_string(i),
                                                           nsh::ipc::PipeAccess::Program, error);
                if (!root)
                    return -error;
                unreadRoots().push_back(std::move(root));
            }
            return static_cast<int>(unreadRoots().size());
        },
        // 1: "NSH_ROOT ROUNDS EACH": ROUNDS rounds of EACH requests naming each root in turn as
        // the reply-to, on the process's kept connection to the service; the requests written.
        [](const std::string& argument) {
            std::istringstream words(argument);
            std::string nshRoot;
            int rounds = 0, each = 0;
            words >> nshRoot >> rounds >> each;
            ::setenv("NSH_ROOT", nshRoot.c_str(), 1);
            const std::string missing = "Missing" + std::string(3500, 'm');
            int written = 0;
            for (int round = 0; round < rounds; ++round)
                for (size_t i = 0; i < unreadRoots().size(); ++i) {
                    std::string root = "Unread:" + std::to_string(::getpid()) + "." + std::to_string(i);
                    std::string text =
                        DispatcherMessage("Command_GetDeviceName", {}, missing, kServiceRootName, "Sink", root).toText();
                    for (int k = 0; k < each; ++k)
                        written += nsh::ipc::writeToPipeLasting(kServiceRootName, text,
                                                                nsh::ipc::ListenerCheck::SystemAccount)
                                           .written
                                       ? 1
                                       : 0;
                }
            return written;
        },
        // 2: the process ends, and its roots with it.
        [](const std::string&) -> int { ::_exit(0); },
    };
}

// What a process holds: its descriptors and its resident memory in MB.
struct Held {
    int descriptors = 0;
    double residentMb = 0;
};

Held heldBy(pid_t pid)
{
    Held held;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++held.descriptors;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            held.residentMb = std::stod(line.substr(6)) / 1024.0;
    return held;
}

// A figure beside its goal; a negative one means nothing was measured (an answer time without
// any answer), except where HELD says it is what the service gave back beyond its idle figure.
void goal(const std::string& what, double value, const char* unit, double limit, bool held = true)
{
    std::printf("%-64s %9.2f %-3s goal %7.2f %-3s %s\n", what.c_str(), value, unit, limit, unit,
                (held || value >= 0) && value <= limit ? "(met)" : "(NOT met)");
}

// The system account's answer time to DEVICE in ms; -1 without an answer within 2 s.
double systemAnswer(Client& client, const std::string& device)
{
    const std::string prefix = "tester: Command_GetDeviceName_Result";
    size_t before = client.countStarting(prefix);
    auto sent = Clock::now();
    client.request(device, "Command_GetDeviceName");
    bool answered = nsh::window::EventLoop::current()->runUntil([&] { return client.countStarting(prefix) > before; },
                                                                std::chrono::milliseconds(2000));
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - sent).count() : -1;
}

// One account's run: its agent binds ROOTS roots and writes ROUNDS rounds of requests while the
// service is watched; the agent then ends and what the service still holds is measured.
void measure(const std::string& who, std::unique_ptr<nsh::test::OtherUserAgent> agent, pid_t service, Client& client,
             const std::string& device, const fs::path& root, size_t roots, const std::string& rounds)
{
    const Held idle = heldBy(service);
    int made = agent->run(0, root.string() + " " + std::to_string(roots));
    std::atomic<int> written{-1};
    std::thread writing([&] { written = agent->run(1, root.string() + " " + rounds); });
    Held peak = idle;
    std::vector<double> times;
    int unanswered = 0;
    auto begun = Clock::now();
    // Until the writer is done, and 3 s more for what waited to be written or dropped.
    std::optional<Clock::time_point> end;
    while (!end || Clock::now() < *end) {
        if (!end && written.load() >= 0)
            end = Clock::now() + std::chrono::seconds(3);
        double ms = systemAnswer(client, device);
        if (ms < 0)
            ++unanswered;
        else
            times.push_back(ms);
        Held now = heldBy(service);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.residentMb = std::max(peak.residentMb, now.residentMb);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    writing.join();
    double took = std::chrono::duration<double>(Clock::now() - begun).count();
    // The programs the service started hold the agent's channels too: it ends by itself.
    agent->run(2);
    agent.reset();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Held after = heldBy(service);
    std::sort(times.begin(), times.end());
    auto percentile = [&](double p) {
        return times.empty() ? -1.0 : times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))];
    };
    std::printf("%s: %d roots bound, %d requests written in %.1f s\n", who.c_str(), made, written.load(), took);
    std::printf("%s: service descriptors %d before, %d at the peak, %d after; memory %.1f MB before, %.1f MB at the "
                "peak, %.1f MB after\n",
                who.c_str(), idle.descriptors, peak.descriptors, after.descriptors, idle.residentMb, peak.residentMb,
                after.residentMb);
    std::printf("%s: system account's Command_GetDeviceName: %zu answered, %d unanswered within 2 s\n", who.c_str(),
                times.size(), unanswered);
    goal(who + ": service descriptors held at the peak", peak.descriptors - idle.descriptors, "", 64);
    goal(who + ": service memory held at the peak", peak.residentMb - idle.residentMb, "MB", 16);
    goal(who + ": service descriptors held after the process ended", after.descriptors - idle.descriptors, "", 2);
    goal(who + ": service memory held after the process ended", after.residentMb - idle.residentMb, "MB", 8);
    goal(who + ": system account's answer time meanwhile, p99", percentile(0.99), "ms", 100, false);
    goal(who + ": system account's requests unanswered meanwhile", unanswered, "", 0);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t roots = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 60;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    const int each = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
    const std::string writing = std::to_string(rounds) + " " + std::to_string(each);
    if (geteuid() != 0) {
        std::fprintf(stderr, "the benchmark needs root (two more accounts)\n");
        return 1;
    }
    nsh::test::TestAccount console;
    nsh::test::TestAccount stranger;
    if (!console.valid() || !stranger.valid()) {
        std::fprintf(stderr, "no test accounts\n");
        return 1;
    }
    // Forked before any thread; the later agent holds the earlier one's channels, so it ends first.
    auto strangerAgent = std::make_unique<nsh::test::OtherUserAgent>(stranger.uid(), readerBodies());
    auto consoleAgent = std::make_unique<nsh::test::OtherUserAgent>(console.uid(), readerBodies());
    nsh::test::TempRoot root;
    RunningMachine machine(consoleUserMachineFile(root.path(), console.uid(), console.name()), root.path());
    if (!machine.isReady()) {
        std::fprintf(stderr, "the machine did not start\n");
        return 1;
    }
    ShippedService service;
    Client client;
    if (!service.isRunning()
        || !client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1")) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    for (const char* folder : {"run", "run/pipe"})
        fs::permissions(root.path() / folder, fs::perms(folder == std::string("run") ? 0755 : 01777));
    const std::string device = idsByType(client)["zephyrMeld"];
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pid_t pid = processOf(serviceFolder() / "nemro_sh_service");
    std::printf("Nemro Storage Hub service while a process binds %zu roots that never read, %d rounds of %d requests "
                "a root\n",
                roots, rounds, each);
    measure("console user (uid " + std::to_string(console.uid()) + ")", std::move(consoleAgent), pid, client, device,
            root.path(), roots, writing);
    measure("account without the session (uid " + std::to_string(stranger.uid()) + ")", std::move(strangerAgent), pid,
            client, device, root.path(), roots, writing);
    return 0;
}
