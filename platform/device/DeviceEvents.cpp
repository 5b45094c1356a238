// The subscription reads pushed frames on its own thread; stopping shuts the socket down, which
// ends the blocked read.
#include "platform/device/DeviceEvents.h"

#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/text/Utf8.h"

#include <atomic>
#include <sys/socket.h>
#include <thread>

namespace nsh::device {

using nlohmann::json;

struct DeviceEventSubscription::State {
    SimulatorConnection connection;
    Handler handler;
    std::thread reader;
    std::atomic<bool> connected{true};
    int fd = -1; // read only by the reader thread; closed with the connection after the join
};

static bool toEvent(const json& frame, DeviceEvent& event)
{
    std::string kind;
    if (!wire::getString(frame, "event", kind) || !wire::getU32(frame, "type", event.type))
        return false;
    if (kind == "session") {
        event.kind = DeviceEvent::Kind::Session;
        return wire::getU32(frame, "sessionId", event.sessionId);
    }
    if (kind != "device")
        return false;
    std::string interfaceClass, path;
    if (!wire::getString(frame, "class", interfaceClass) || !wire::getString(frame, "path", path))
        return false;
    event.kind = DeviceEvent::Kind::Device;
    event.interfaceClass = text::fromUtf8Lenient(interfaceClass);
    event.path = text::fromUtf8Lenient(path);
    return true;
}

std::unique_ptr<DeviceEventSubscription> DeviceEventSubscription::start(Handler handler)
{
    auto state = std::make_unique<State>();
    json reply;
    bool ok = false;
    if (!state->connection.connect() || !state->connection.request(json{{"op", "subscribe"}}, reply)
        || !wire::getBool(reply, "ok", ok) || !ok)
        return nullptr;
    state->handler = std::move(handler);
    state->fd = state->connection.fd();
    State* raw = state.get();
    state->reader = std::thread([raw] {
        json frame;
        while (wire::readFrame(raw->fd, frame) == wire::ReadStatus::Ok) {
            DeviceEvent event;
            if (toEvent(frame, event))
                raw->handler(event);
        }
        raw->connected = false;
    });
    return std::unique_ptr<DeviceEventSubscription>(new DeviceEventSubscription(std::move(state)));
}

DeviceEventSubscription::DeviceEventSubscription(std::unique_ptr<State> state) : m_state(std::move(state)) {}

DeviceEventSubscription::~DeviceEventSubscription()
{
    ::shutdown(m_state->fd, SHUT_RDWR);
    if (m_state->reader.joinable())
        m_state->reader.join();
}

bool DeviceEventSubscription::isConnected() const
{
    return m_state->connected;
}

} // namespace nsh::device
