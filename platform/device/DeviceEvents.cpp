// The subscription reads pushed frames on its own thread and, when the machine goes away, connects
// again with a growing pause; stopping shuts the socket down, which ends the blocked read.
#include "platform/device/DeviceEvents.h"

#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/text/Utf8.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace nsh::device {

using nlohmann::json;

struct DeviceEventSubscription::State {
    std::unique_ptr<SimulatorConnection> connection;
    Handler handler;
    std::thread reader;
    std::atomic<bool> connected{true};
    // Guards fd and stopping: the destructor shuts the current stream down while the reader may be
    // replacing it.
    std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    int fd = -1;
};

namespace {

// A fresh connection that the machine has registered as a subscriber; null when it cannot be had.
std::unique_ptr<SimulatorConnection> subscribe()
{
    auto connection = std::make_unique<SimulatorConnection>();
    nlohmann::json reply;
    bool ok = false;
    if (!connection->connect() || !connection->request(nlohmann::json{{"op", "subscribe"}}, reply)
        || !wire::getBool(reply, "ok", ok) || !ok)
        return nullptr;
    return connection;
}

} // namespace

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
    state->connection = subscribe();
    if (!state->connection)
        return nullptr;
    state->handler = std::move(handler);
    state->fd = state->connection->fd();
    State* raw = state.get();
    state->reader = std::thread([raw] {
        for (;;) {
            json frame;
            wire::FrameReader frames;
            while (frames.read(raw->fd, frame) == wire::ReadStatus::Ok) {
                DeviceEvent event;
                if (toEvent(frame, event))
                    raw->handler(event);
            }
            raw->connected = false;
            // The machine went away (or this subscription ends): try again, pausing longer each
            // time, until it is back or the subscription is destroyed.
            std::unique_ptr<SimulatorConnection> again;
            for (std::chrono::milliseconds pause = kFirstRetry; !again;
                 pause = std::min(pause * 2, kLongestRetry)) {
                std::unique_lock<std::mutex> lock(raw->lock);
                if (raw->stopped.wait_for(lock, pause, [raw] { return raw->stopping; }))
                    return;
                lock.unlock();
                again = subscribe();
            }
            {
                std::lock_guard<std::mutex> guard(raw->lock);
                if (raw->stopping)
                    return;
                raw->connection = std::move(again);
                raw->fd = raw->connection->fd();
            }
            raw->connected = true;
            DeviceEvent resubscribed;
            resubscribed.kind = DeviceEvent::Kind::Resubscribed;
            raw->handler(resubscribed);
        }
    });
    return std::unique_ptr<DeviceEventSubscription>(new DeviceEventSubscription(std::move(state)));
}

DeviceEventSubscription::DeviceEventSubscription(std::unique_ptr<State> state) : m_state(std::move(state)) {}

DeviceEventSubscription::~DeviceEventSubscription()
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->stopping = true;
        ::shutdown(m_state->fd, SHUT_RDWR);
    }
    m_state->stopped.notify_all();
    if (m_state->reader.joinable())
        m_state->reader.join();
}

bool DeviceEventSubscription::isConnected() const
{
    return m_state->connected;
}

} // namespace nsh::device
