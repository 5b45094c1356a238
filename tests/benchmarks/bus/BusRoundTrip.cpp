// Measures request-to-answer round trips over the bus between two roots in two processes: this
// program is the client; it starts itself again as the answering process. Prints p50, p90, p99
// and the worst round trip, first of the floor (a bare socket ping-pong between two processes in
// which each side's receiving thread hands every message over to its main thread, as the bus
// does), then of the bus itself, so one run shows both.
//
//   bench_bus_round_trip [ROUND_TRIPS]     (default 20000, at least 10000 are measured)
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/shell/ShellFolders.h"
#include "platform/window/EventLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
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

// The floor: one connected pair of sockets between the two processes. On each side a receiving
// thread reads a message and hands it over to the main thread through an eventfd; the main thread
// answers (the echo side) or counts the round trip (the measuring side).
class HandOverSide {
public:
    explicit HandOverSide(int socket) : m_socket(socket), m_ready(::eventfd(0, EFD_CLOEXEC))
    {
        // One message is in flight at a time: the next arrives only after the main thread took
        // this one and answered, so the buffer is never overwritten while it is read.
        m_receiver = std::thread([this] {
            uint64_t one = 1;
            for (;;) {
                ssize_t n = ::recv(m_socket, m_buffer, sizeof m_buffer, 0);
                if (n <= 0)
                    break;
                m_length = static_cast<size_t>(n);
                if (::write(m_ready, &one, sizeof one) != sizeof one)
                    break;
            }
            m_ended = true;
            [[maybe_unused]] ssize_t n = ::write(m_ready, &one, sizeof one);
        });
    }
    ~HandOverSide()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        m_receiver.join();
        ::close(m_ready);
        ::close(m_socket);
    }
    // On the main thread: waits for the next message; false when the other side ended.
    bool next(std::string& message)
    {
        uint64_t count = 0;
        if (::read(m_ready, &count, sizeof count) != sizeof count || m_ended)
            return false;
        message.assign(m_buffer, m_length);
        return true;
    }
    bool send(const std::string& message)
    {
        return ::send(m_socket, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    }

private:
    int m_socket;
    int m_ready;
    char m_buffer[4096];
    std::atomic<size_t> m_length{0};
    std::atomic<bool> m_ended{false};
    std::thread m_receiver;
};

void printFigures(const char* what, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    std::printf("%s: %zu measured\n", what, micros.size());
    std::printf("p50 %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", at(0.50), at(0.90), at(0.99), micros.back());
}

// The floor's echo side, in the child: answers every message with itself until the pair closes.
int echo(int socket)
{
    HandOverSide side(socket);
    std::string message;
    while (side.next(message)) {
        if (!side.send(message))
            break;
    }
    return 0;
}

std::vector<double> measureFloor(long warmUp, long roundTrips, const std::string& self)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    char echoWord[] = "--echo";
    std::string program = self;
    char* argv[] = {program.data(), echoWord, nullptr};
    pid_t child = 0;
    int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0)
        return {};
    // The same bytes as the bus request below carries.
    DispatcherMessage request("Command_GetDeviceName", {"0123456789ABCDEF"}, "Answerer", kAnswererRoot, "Client",
                              kClientRoot);
    std::string text = request.toText();
    std::vector<double> micros;
    {
        HandOverSide side(pair[0]);
        std::string answer;
        for (long i = 0; i < warmUp + roundTrips; ++i) {
            auto start = Clock::now();
            if (!side.send(text) || !side.next(answer))
                break;
            if (i >= warmUp)
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return micros;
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

    std::vector<double> floor = measureFloor(warmUp, roundTrips, self);
    if (floor.size() != static_cast<size_t>(roundTrips)) {
        std::fprintf(stderr, "the floor's ping-pong ended early\n");
        return 1;
    }
    printFigures("floor: socket ping-pong between two processes, one hand-over per side", floor);
    printFigures("bus round trips between two processes", micros);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--answer")
        return answer();
    if (argc > 1 && std::string(argv[1]) == "--echo")
        return echo(3);
    long roundTrips = argc > 1 ? std::max(10000L, std::atol(argv[1])) : 20000;
    return measure(roundTrips);
}
