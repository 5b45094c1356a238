// The other process of the bus tests: a windowed program's root whose notification object reports
// every message it receives to the service root's "Recorder" object, and drives a short exchange:
// after its registration is answered it pings the recorder, then sends a command the recorder does
// not handle and one to an object that does not exist. "Command_Quit" ends it.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/window/EventLoop.h"

#include <chrono>
#include <memory>

namespace {

class PeerObject : public DispatcherObject {
public:
    explicit PeerObject(DispatcherRoot& root) : DispatcherObject(root, kDeviceArrayObjectName) {}

    void performMessage(const DispatcherMessage& message) override
    {
        std::vector<std::string> seen{message.command()};
        seen.insert(seen.end(), message.arguments().begin(), message.arguments().end());
        root().sendToService("Recorder", "", "Peer_Saw", seen);
        if (message.command() == "Command_RegisterNotificationObject_Result") {
            root().sendToService("Recorder", name(), "Command_Ping", {"a", "b"});
        } else if (message.command() == "Command_Ping_Result") {
            root().sendToService("Recorder", name(), "Command_Unknown", {});
            root().sendToService("Missing", name(), "Command_Other", {"x"});
        } else if (message.command() == "Command_Quit") {
            quit = true;
        }
    }

    bool quit = false;
};

} // namespace

int main()
{
    auto loop = nsh::window::EventLoop::current();
    DispatcherRoot& root = DispatcherRoot::instance();
    if (!root.isListening())
        return 2;
    auto object = std::make_unique<PeerObject>(root);
    root.setNotificationObject(object.get());
    bool quit = loop->runUntil([&] { return object->quit; }, std::chrono::minutes(2));
    // Destroying the notification object deregisters it with the service.
    object.reset();
    DispatcherRoot::destroyInstance();
    return quit ? 0 : 3;
}
