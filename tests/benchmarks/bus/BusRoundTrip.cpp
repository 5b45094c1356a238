// Measures request-to-answer round trips over the bus between two roots in two processes: this
// program is the client; it starts itself again as the answering process. Prints p50, p90, p99
// and the worst round trip.
//
//   bench_bus_round_trip [ROUND_TRIPS]     (default 20000, at least 10000 are measured)
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/shell/ShellFolders.h"
#include "platform/window/EventLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAnswererRoot = "bench.answerer";
constexpr const char* kClientRoot = "bench.client";

// Answers every request with its own arguments; "Command_Quit" ends the process.
class Answerer : public DispatcherObject {
public:
    explicit Answerer(DispatcherRoot& root) : DispatcherObject(root, "Answerer") {}
    void performMessage(const DispatcherMessage& message) override
    {
        if (message.command() == "Command_Quit")
            quit = true;
        else
            root().reply(message, message.command() + "_Result", message.arguments());
    }
    bool quit = false;
};

class Client : public DispatcherObject {
public:
    explicit Client(DispatcherRoot& root) : DispatcherObject(root, "Client") {}
    void performMessage(const DispatcherMessage& message) override
    {
        if (message.command() == "Command_GetDeviceName_Result")
            ++answers;
    }
    long answers = 0;
};

int answer()
{
    auto loop = nsh::window::EventLoop::current();
    DispatcherRoot root(kAnswererRoot);
    if (!root.isListening())
        return 2;
    Answerer answerer(root);
    // Tell the client the pipe is up.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    loop->runUntil([&] { return answerer.quit; }, std::chrono::minutes(10));
    return 0;
}

int measure(long roundTrips)
{
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("nsh-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    setenv("NSH_ROOT", root.c_str(), 1);

    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    std::string self = nsh::shell::modulePath().string();
    char answerWord[] = "--answer";
    char* argv[] = {self.data(), answerWord, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ) != 0)
        return 1;
    close(ready[1]);
    char line[16] = {};
    if (read(ready[0], line, sizeof line - 1) <= 0)
        return 1;

    auto loop = nsh::window::EventLoop::current();
    DispatcherRoot client(kClientRoot);
    Client object(client);
    DispatcherMessage request("Command_GetDeviceName", {"0123456789ABCDEF"}, "Answerer", kAnswererRoot, "Client",
                              kClientRoot);
    const long warmUp = 500;
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(roundTrips));
    for (long i = 0; i < warmUp + roundTrips; ++i) {
        long before = object.answers;
        auto start = Clock::now();
        client.send(request);
        if (!loop->runUntil([&] { return object.answers > before; }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "no answer to request %ld\n", i);
            return 1;
        }
        if (i >= warmUp)
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    client.send(DispatcherMessage("Command_Quit", {}, "Answerer", kAnswererRoot, "", ""));
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove_all(root);

    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    std::printf("bus round trips between two processes: %zu measured\n", micros.size());
    std::printf("p50 %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", at(0.50), at(0.90), at(0.99), micros.back());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--answer")
        return answer();
    long roundTrips = argc > 1 ? std::max(10000L, std::atol(argv[1])) : 20000;
    return measure(roundTrips);
}
