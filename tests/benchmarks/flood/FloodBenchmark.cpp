// The shipped service on the default machine while the console user (a test account whose session
// the machine holds) writes requests as fast as it can on two kept connections, each figure with
// its goal:
// - the answer times, p50 and p99, of the system account's "Command_GetDeviceName" to the flooded
//   drive (combo-button) and to another drive (zephyr) during the flood (goal p99 100 ms);
// - the service's memory growth, at the flood's peak and after it (goal 16 MB);
// - presses of the flooded drive's button during the flood (goal none lost);
// - the "Command_GetDeviceName" requests of another program of the console user to both drives
//   during the flood left unanswered within 2 s (goal 0);
// - the stop right after the flood;
// - with the log on, the log's bytes per minute for each flood (1-byte texts, valid requests, a
//   foreign reply-to), over the idle service's own (goal 20 KB).
//
//   bench_flood [SECONDS]         (default 15 s a flood)
//   bench_flood SECONDS rename    the rename flood alone (see renameFlood)
//   bench_flood SECONDS processes four flooding processes of the console user, and the answers
//                                 its fifth program gets (see processesFlood)
#include "benchmarks/BenchmarkProcesses.h"
#include "system/kinds/ShippedService.h"

#include "common/system/DebugLog.h"
#include "platform/ipc/MessagePipe.h"
#include "platform/registry/RegistryKey.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"
#include "support/TestAccount.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <sys/socket.h>

using namespace kindstest;
using Clock = std::chrono::steady_clock;

namespace {

// The flooder's body: "SECONDS KIND RECEIVER REPLYROOT PIPE" on two connections of its own to the
// service's pipe at PIPE (the agent was forked before the root was made), each writing as fast as
// the service takes; the texts written.
int flood(const std::string& argument)
{
    std::istringstream words(argument);
    double seconds = 0;
    std::string kind, receiver, replyRoot, pipe;
    words >> seconds >> kind >> receiver >> replyRoot >> pipe;
    if (replyRoot == "-")
        replyRoot.clear();
    std::string text = kind == "byte"     ? std::string("x")
                     : kind == "rename" ? DispatcherMessage("Command_SetDeviceName", {"Flood"}, receiver, kServiceRootName,
                                                            "", replyRoot)
                                              .toText()
                                        : DispatcherMessage("Command_GetDeviceName", {}, receiver, kServiceRootName, "",
                                                            replyRoot)
                                              .toText();
    std::atomic<long> written{0};
    std::atomic<int> failed{0};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> writers;
    for (int c = 0; c < 2; ++c)
        writers.emplace_back([&] {
            nsh::ipc::FileDescriptor fd;
            if (int error = nsh::ipc::connectTo(pipe, fd);
                error != nsh::ipc::kErrorSuccess) {
                failed = error;
                return;
            }
            int flags = ::fcntl(fd.get(), F_GETFL);
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            timeval limit{0, 200000};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            while (Clock::now() < end) {
                ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
                if (n > 0)
                    ++written;
                else if (errno != EAGAIN && errno != EINTR) {
                    if (nsh::ipc::connectTo(pipe, fd) != nsh::ipc::kErrorSuccess)
                        return;
                    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
                    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                }
            }
        });
    for (auto& w : writers)
        w.join();
    if (written == 0 && failed != 0)
        return -failed;
    return static_cast<int>(std::min<long>(written, 2000000000L));
}

// A program of the console user beside the flooder: its root and the object its answers reach.
class Answers : public DispatcherObject {
public:
    explicit Answers(DispatcherRoot& root) : DispatcherObject(root, "sampler") {}
    void performMessage(const DispatcherMessage& message) override
    {
        if (message.command() == "Command_GetDeviceName_Result")
            ++answered;
    }
    size_t answered = 0;
};

// The sampler's body: "SECONDS ROOT DEVICE ..." asks each DEVICE its name in turn (a command its
// drive's thread carries out) for SECONDS, each within 2 s, under the NSH_ROOT given (the agent was
// forked before the root was made); the requests asked times 10000 plus those unanswered.
int sample(const std::string& argument)
{
    std::istringstream words(argument);
    double seconds = 0;
    std::string nshRoot;
    words >> seconds >> nshRoot;
    ::setenv("NSH_ROOT", nshRoot.c_str(), 1);
    std::vector<std::string> devices;
    for (std::string device; words >> device;)
        devices.push_back(device);
    DispatcherRoot root(makeProcessRootName());
    Answers answers(root);
    int asked = 0, unanswered = 0;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (const std::string& device : devices) {
            size_t before = answers.answered;
            root.sendToService(device, answers.name(), "Command_GetDeviceName", {});
            ++asked;
            if (!nsh::window::EventLoop::current()->runUntil([&] { return answers.answered > before; },
                                                             std::chrono::milliseconds(2000)))
                ++unanswered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return asked * 10000 + std::min(unanswered, 9999);
}

// What the fifth program of the console user heard: each answer counted by command and by whether
// it said that nothing was done because the service's queues held too much of the uid's.
class MixedAnswers : public DispatcherObject {
public:
    explicit MixedAnswers(DispatcherRoot& root) : DispatcherObject(root, "mixed") {}
    void performMessage(const DispatcherMessage& message) override
    {
        ++answers;
        if (message.arguments().size() == 2 && message.arguments()[1] == "CallerQueueFull")
            ++notDone;
    }
    size_t answers = 0;
    size_t notDone = 0;
};

// The fifth program's body: "COUNT ROOT COMMAND DEVICE" sends COUNT requests COMMAND
// (Command_SetDeviceName with a name, or Command_GetDeviceName) to DEVICE, each given 2 s for its
// answer, under the NSH_ROOT given; the requests asked times 10000, plus the "not done" answers
// times 100, plus the requests that got no answer at all.
int sampleMixed(const std::string& argument)
{
    std::istringstream words(argument);
    int count = 0;
    std::string nshRoot, command, device;
    words >> count >> nshRoot >> command >> device;
    ::setenv("NSH_ROOT", nshRoot.c_str(), 1);
    DispatcherRoot root(makeProcessRootName());
    MixedAnswers answers(root);
    int silent = 0;
    for (int i = 0; i < count; ++i) {
        size_t before = answers.answers;
        std::vector<std::string> arguments;
        if (command == "Command_SetDeviceName")
            arguments.push_back("Fifth");
        root.sendToService(device, answers.name(), command, arguments);
        if (!nsh::window::EventLoop::current()->runUntil([&] { return answers.answers > before; },
                                                         std::chrono::milliseconds(2000)))
            ++silent;
    }
    return count * 10000 + static_cast<int>(std::min<size_t>(answers.notDone, 99)) * 100 + std::min(silent, 99);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void figure(const char* what, double value, const char* unit, double goal)
{
    std::printf("%-58s %9.2f %-3s goal %7.2f %-3s %s\n", what, value, unit, goal, unit,
                value >= 0 && value <= goal ? "(met)" : "(NOT met)");
}

// The resident memory of PID in MB.
double residentMb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}


// The answer time of one GetDeviceName to DEVICE in ms; -1 when none came within LIMIT.
double answerTime(Client& client, const std::string& device, std::chrono::milliseconds limit)
{
    const std::string prefix = "tester: Command_GetDeviceName_Result";
    size_t before = client.countStarting(prefix);
    auto sent = Clock::now();
    client.request(device, "Command_GetDeviceName");
    bool answered = nsh::window::EventLoop::current()->runUntil([&] { return client.countStarting(prefix) > before; },
                                                                limit);
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - sent).count() : -1;
}

std::string servicePipe()
{
    return nsh::paths::pipePath(kServiceRootName)->string();
}

fs::path logFile()
{
    return nsh::paths::nshRoot().value_or("/tmp") / "home" / std::to_string(::geteuid()) / "Desktop"
        / kLogFileName;
}

uintmax_t logBytes()
{
    std::error_code ec;
    uintmax_t size = fs::file_size(logFile(), ec);
    return ec ? 0 : size;
}

// Whether the service has started and the client registered with it; the folders the console
// user's launcher and programs write in are then opened to it (the launcher runs as that user and
// records its runs there too). Said on standard error when the service did not start.
bool serviceReadyForTheConsoleUser(const ShippedService& service, Client& client, const fs::path& root)
{
    if (!service.isRunning() || !client.waitFor(std::string(kDeviceArrayObjectName)
                                                + ": Command_RegisterNotificationObject_Result 1")) {
        std::fprintf(stderr, "the service did not start\n");
        return false;
    }
    fs::permissions(launcherFolder(), fs::perms::all);
    for (const char* folder : {"run", "run/pipe"})
        fs::permissions(root / folder, fs::perms(folder == std::string("run") ? 0755 : 01777));
    return true;
}

} // namespace

// "rename": the console user renames the flooded drive as fast as it can while a program of the
// system account reacts to each rename it hears of as the main program does (it asks every drive
// its name); what that program asked and what went unanswered.
int renameFlood(nsh::test::OtherUserAgent& flooder, double seconds, const fs::path& root)
{
    ShippedService service;
    Client client;
    if (!serviceReadyForTheConsoleUser(service, client, root))
        return 1;
    std::map<std::string, std::string> ids = idsByType(client);
    const std::string flooded = ids["Usb3ComboDeviceWithButton"];
    std::atomic<int> written{-1};
    std::thread flooding([&] {
        written = flooder.run(0, std::to_string(seconds) + " rename " + flooded + " - " + servicePipe());
    });
    const std::string changed = "notified: Notification_DeviceNameChanged " + flooded;
    size_t seen = 0, notified = 0, asked = 0;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        nsh::window::EventLoop::current()->runUntil([] { return false; }, std::chrono::milliseconds(20));
        for (; seen < client.lines.size(); ++seen) {
            if (client.lines[seen] != changed)
                continue;
            ++notified;
            for (const auto& [type, id] : ids) {
                client.request(id, "Command_GetDeviceName");
                ++asked;
            }
        }
    }
    flooding.join();
    // What was asked has had time to be answered.
    nsh::window::EventLoop::current()->runUntil(
        [&] { return client.countStarting("tester: Command_GetDeviceName_Result") >= asked; }, std::chrono::seconds(20));
    size_t answered = client.countStarting("tester: Command_GetDeviceName_Result");
    std::printf("machine load: ");
    std::fflush(stdout);
    std::system("cat /proc/loadavg");
    std::printf("rename flood: %d texts written in %.0f s; the system account's program heard of %zu renames, asked "
                "%zu names, %zu unanswered\n",
                written.load(), seconds, notified, asked, asked - std::min(asked, answered));
    figure("names asked by the system account's program unanswered", static_cast<double>(asked - std::min(asked, answered)),
           "", 0);
    return 0;
}

// "processes": four processes of the console user flood the service with requests to one drive,
// each on two connections of its own, while the user's fifth program asks another drive 67 times
// for a rename, then 67 times for its name: how many of its requests were answered, answered "not
// done", or not answered at all.
int processesFlood(std::vector<std::unique_ptr<nsh::test::OtherUserAgent>>& flooders, nsh::test::OtherUserAgent& fifth,
                   double seconds, const fs::path& root)
{
    ShippedService service;
    Client client;
    if (!serviceReadyForTheConsoleUser(service, client, root))
        return 1;
    std::map<std::string, std::string> ids = idsByType(client);
    const std::string flooded = ids["Usb3ComboDeviceWithButton"], other = ids["zephyrMeld"];
    std::vector<std::thread> flooding;
    for (auto& flooder : flooders)
        flooding.emplace_back([&flooder, &flooded, seconds] {
            flooder->run(0, std::to_string(seconds) + " request " + flooded + " - " + servicePipe());
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    struct Asked {
        const char* command;
        int outcome = -1;
    } asked[] = {{"Command_SetDeviceName"}, {"Command_GetDeviceName"}};
    for (Asked& a : asked)
        a.outcome = fifth.run(0, "67 " + root.string() + " " + a.command + " " + other);
    for (auto& t : flooding)
        t.join();
    std::printf("machine load: ");
    std::fflush(stdout);
    std::system("cat /proc/loadavg");
    for (const Asked& a : asked) {
        const int count = a.outcome / 10000, notDone = a.outcome / 100 % 100, silent = a.outcome % 100;
        std::printf("the console user's fifth program, %d %s during the flood of its four others: %d answered (%d of "
                    "them \"not done\"), %d without any answer\n",
                    count, a.command, count - silent, notDone, silent);
        std::string what = std::string(a.command) + " of the fifth program without any answer";
        figure(what.c_str(), silent, "", 0);
    }
    return 0;
}

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 15.0;
    const bool renames = argc > 2 && std::string(argv[2]) == "rename";
    const bool processes = argc > 2 && std::string(argv[2]) == "processes";
    if (geteuid() != 0) {
        std::fprintf(stderr, "the flood needs root (a second account)\n");
        return 1;
    }
    nsh::test::TestAccount account;
    if (!account.valid()) {
        std::fprintf(stderr, "no test account\n");
        return 1;
    }
    // Forked before any thread.
    nsh::test::OtherUserAgent flooder(account.uid(), {flood});
    nsh::test::OtherUserAgent sampler(account.uid(), {sample});
    std::vector<std::unique_ptr<nsh::test::OtherUserAgent>> flooders;
    std::unique_ptr<nsh::test::OtherUserAgent> fifth;
    if (processes) {
        for (int i = 0; i < 4; ++i)
            flooders.push_back(std::make_unique<nsh::test::OtherUserAgent>(account.uid(),
                                                                           std::vector<nsh::test::OtherUserAgent::Body>{flood}));
        fifth = std::make_unique<nsh::test::OtherUserAgent>(account.uid(),
                                                            std::vector<nsh::test::OtherUserAgent::Body>{sampleMixed});
    }
    nsh::test::TempRoot root;
    RunningMachine machine(consoleUserMachineFile(root.path(), account.uid(), account.name()), root.path());
    if (!machine.isReady()) {
        std::fprintf(stderr, "the machine did not start\n");
        return 1;
    }
    fs::path program = serviceFolder() / "nemro_sh_service";
    if (renames)
        return renameFlood(flooder, seconds, root.path());
    if (processes) {
        int outcome = processesFlood(flooders, *fifth, seconds, root.path());
        // The later agents hold the earlier ones' channels (they were forked after them): they end first.
        fifth.reset();
        while (!flooders.empty())
            flooders.pop_back();
        return outcome;
    }
    std::printf("Nemro Storage Hub service under a flood of uid %u, %.0f s a flood\n", account.uid(), seconds);
    {
        ShippedService service;
        Client client;
        if (!serviceReadyForTheConsoleUser(service, client, root.path()))
            return 1;
        std::map<std::string, std::string> ids = idsByType(client);
        const std::string flooded = ids["Usb3ComboDeviceWithButton"], other = ids["zephyrMeld"];
        std::this_thread::sleep_for(std::chrono::seconds(2));
        pid_t pid = processOf(program);
        double before = residentMb(pid);
        std::atomic<int> written{-1};
        std::thread flooding([&] {
            written = flooder.run(0, std::to_string(seconds) + " request " + flooded + " - " + servicePipe());
        });
        // The console user's other program asks both drives during the flood, as the root sampler does.
        std::atomic<int> sampled{-1};
        std::thread sampling([&] {
            sampled = sampler.run(0, std::to_string(seconds - 1.5) + " " + root.path().string() + " " + flooded + " "
                                         + other);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<double> toFlooded, toOther;
        int unanswered = 0, presses = 0, pressesSeen = 0;
        size_t runsBefore = launcherRuns().size();
        double peak = before;
        auto floodEnd = Clock::now() + std::chrono::duration<double>(seconds - 1.0);
        auto nextPress = Clock::now();
        std::vector<pid_t> pressing;
        while (Clock::now() < floodEnd) {
            if (Clock::now() >= nextPress) {
                pressing.push_back(spawn(simulatorProgram(), {"press", "combo-button", "--hold", "0.6"}));
                ++presses;
                nextPress = Clock::now() + std::chrono::seconds(2);
            }
            for (auto [device, times] : {std::pair{flooded, &toFlooded}, std::pair{other, &toOther}}) {
                double ms = answerTime(client, device, std::chrono::milliseconds(2000));
                if (ms < 0)
                    ++unanswered;
                else
                    times->push_back(ms);
            }
            peak = std::max(peak, residentMb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        flooding.join();
        sampling.join();
        for (pid_t p : pressing)
            waitpid(p, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Every press made during the flood must have started its action once the flood is over.
        auto startsNow = [&] {
            int n = 0;
            std::vector<LauncherRun> runs = launcherRuns();
            for (size_t i = runsBefore; i < runs.size(); ++i)
                n += runs[i].words.rfind("ExecuteForEvent|" + flooded + "|Event_ButtonClicked|", 0) == 0 ? 1 : 0;
            return n;
        };
        auto settle = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < settle && startsNow() < presses)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pressesSeen = startsNow();
        std::printf("machine load at the flood's end: ");
        std::fflush(stdout);
        std::system("cat /proc/loadavg");
        std::printf("flood: %d texts written by uid %u in %.0f s\n", written.load(), account.uid(), seconds);
        std::printf("system account's Command_GetDeviceName: %zu answered to the flooded drive, %zu to another, %d "
                    "unanswered within 2 s\n",
                    toFlooded.size(), toOther.size(), unanswered);
        std::printf("uid %u's other program: %d Command_GetDeviceName asked of both drives during the flood\n",
                    account.uid(), sampled.load() / 10000);
        figure("requests of the console user's other program unanswered", sampled.load() % 10000, "", 0);
        figure("answer time to the flooded drive during the flood, p50", percentile(toFlooded, 0.5), "ms", 100);
        figure("answer time to the flooded drive during the flood, p99", percentile(toFlooded, 0.99), "ms", 100);
        figure("answer time to another drive during the flood, p50", percentile(toOther, 0.5), "ms", 100);
        figure("answer time to another drive during the flood, p99", percentile(toOther, 0.99), "ms", 100);
        figure("presses of the flooded drive lost", presses - pressesSeen, "", 0);
        // Memory a few seconds after the flood.
        double answeredAfter = answerTime(client, flooded, std::chrono::seconds(30));
        std::printf("first answer of the flooded drive after the flood: %.1f ms\n", answeredAfter);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double after = residentMb(pid);
        std::printf("service memory: %.1f MB before, %.1f MB at the peak, %.1f MB after\n", before, peak, after);
        figure("service memory growth at the flood's peak", peak - before, "MB", 16);
        figure("service memory growth after the flood", after - before, "MB", 16);
        auto stopping = Clock::now();
        run(program, {"stop"});
        ShippedService::waitForState(nsh::service::kServiceStopped);
        std::printf("stop after the flood: %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());
        std::fflush(stdout);
    }
    // The log on: the bytes each flood adds beyond the idle service's own.
    {
        nsh::registry::RegistryKey settings;
        nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, kNemroSettingsKey, settings);
        settings.setString(kEnableLogsValue, L"true");
        ShippedService service;
        Client client;
        client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1");
        std::map<std::string, std::string> ids = idsByType(client);
        const std::string flooded = ids["Usb3ComboDeviceWithButton"];
        std::this_thread::sleep_for(std::chrono::seconds(2));
        uintmax_t start = logBytes();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double idlePerMinute = static_cast<double>(logBytes() - start) * 60.0 / seconds;
        std::printf("log of the idle service: %.1f KB per minute\n", idlePerMinute / 1024);
        struct Kind {
            const char* name;
            std::string argument;
        };
        const Kind kinds[] = {
            {"1-byte texts", "byte " + flooded + " -"},
            {"valid requests", "request " + flooded + " -"},
            {"a foreign reply-to", "request " + flooded + " NemroStorageHub:1"},
        };
        for (const Kind& kind : kinds) {
            uintmax_t at = logBytes();
            auto began = Clock::now();
            int texts = flooder.run(0, std::to_string(seconds) + " " + kind.argument + " " + servicePipe());
            // What the flood left queued is written once the service has caught up: a round trip.
            client.barrier();
            double took = std::chrono::duration<double>(Clock::now() - began).count();
            double bytes = static_cast<double>(logBytes() - at);
            std::printf("%-20s %d texts; the service caught up %.1f s after the flood began; %.0f KB written\n",
                        kind.name, texts, took, bytes / 1024);
            // Within a minute's share: the flood's bytes beyond the idle figure over the flood.
            double over = (bytes - idlePerMinute * took / 60.0) / 1024;
            std::string what = std::string("log bytes of the ") + kind.name + " flood (one minute)";
            figure(what.c_str(), over, "KB", 20);
            // A flood's runs end after their quiet time: the next flood starts in a fresh minute.
            std::this_thread::sleep_for(std::chrono::seconds(61) - std::chrono::duration_cast<std::chrono::seconds>(
                                                                       Clock::now() - began));
        }
        settings.setString(kEnableLogsValue, L"false");
    }
    return 0;
}
