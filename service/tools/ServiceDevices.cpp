// nsh_service_devices: prints the drives the running service serves, as a windowed program learns
// of them: one line per drive with its device id, device type and product id, then its features.
// Exits 0 when the service answered, 1 when it did not within the time-out (seconds, default 10).
//
//   nsh_service_devices [SECONDS [COMMAND [ARGUMENT...]]]
//
// With COMMAND, each drive is also asked COMMAND (with the ARGUMENTs, at most eight, as a message
// carries them) and its answer, or that none came within SECONDS, is printed on a line of its own
// with the time it took.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/window/EventLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Recorder : public DispatcherObject {
public:
    Recorder(DispatcherRoot& root, const std::string& name) : DispatcherObject(root, name) {}
    void performMessage(const DispatcherMessage& message) override { received.push_back(message); }
    std::vector<DispatcherMessage> received;
};

constexpr const char* kController = "Object_DeviceController";
constexpr const char* kPresent = "Command_SendMePresentDevices";
// A bus message has eight argument slots.
constexpr size_t kMaxArguments = 8;

} // namespace

int main(int argc, char** argv)
{
    long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
    if (seconds <= 0 || seconds > 600)
        seconds = 10;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    DispatcherRoot root(makeProcessRootName());
    Recorder drives(root, "drives");
    auto loop = nsh::window::EventLoop::current();
    // The answer ends with the error to a second request that carries an argument; asked again
    // until the service's root is there to hear it.
    auto answered = [&] {
        for (const DispatcherMessage& m : drives.received)
            if (m.command() == "Error_WrongParams")
                return true;
        return false;
    };
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
        root.sendToService(kController, "drives", kPresent, {});
        root.sendToService(kController, "drives", kPresent, {"end"});
        loop->runUntil(answered, std::chrono::milliseconds(250));
    }
    if (!answered()) {
        std::fprintf(stderr, "the service did not answer\n");
        return 1;
    }
    // A service slow to answer hears the request more than once and answers every round: each
    // drive counts once, where the service first named it.
    std::vector<std::vector<std::string>> present;
    for (const DispatcherMessage& m : drives.received) {
        if (m.command() != "Notification_DeviceAppeared" || m.arguments().size() != 3)
            continue;
        bool known = std::any_of(present.begin(), present.end(),
                                 [&](const std::vector<std::string>& d) { return d[0] == m.arguments()[0]; });
        if (!known)
            present.push_back(m.arguments());
    }
    for (const auto& drive : present) {
        Recorder features(root, "features");
        root.sendToService(drive[0], features.name(), "Command_GetDeviceFeatures", {});
        loop->runUntil([&] { return !features.received.empty(); }, std::chrono::seconds(5));
        std::string list;
        if (!features.received.empty()) {
            const auto& args = features.received.front().arguments();
            for (size_t i = 1; i < args.size(); ++i)
                list += (i > 1 ? " " : "") + args[i];
        }
        std::printf("%-18s %-26s product %-5s features: %s\n", drive[0].c_str(), drive[1].c_str(), drive[2].c_str(),
                    list.c_str());
        if (argc > 2) {
            Recorder answers(root, "answers");
            std::vector<std::string> arguments;
            for (int i = 3; i < argc && arguments.size() < kMaxArguments; ++i)
                arguments.push_back(argv[i]);
            auto sent = std::chrono::steady_clock::now();
            root.sendToService(drive[0], answers.name(), argv[2], arguments);
            loop->runUntil([&] { return !answers.received.empty(); }, std::chrono::seconds(seconds));
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
            if (answers.received.empty()) {
                std::printf("    %s: no answer within %ld s\n", argv[2], seconds);
            } else {
                std::string text = answers.received.front().command();
                for (const std::string& a : answers.received.front().arguments())
                    text += " [" + a + "]";
                std::printf("    %s (%.0f ms)\n", text.c_str(), ms);
            }
        }
    }
    if (present.empty())
        std::printf("no drive is served\n");
    return 0;
}
