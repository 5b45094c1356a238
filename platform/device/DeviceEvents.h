// Device-event subscription: interface arrivals and removals of every class, and console session
// changes, delivered in the order the machine raised them to a handler on the subscription's own
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nsh::device {

struct DeviceEvent {
    // Resubscribed: the machine's stream ended (a restart) and was opened again; the events in
    // between are lost, so the subscriber lists what is present afresh.
    enum class Kind { Device, Session, Resubscribed };
    Kind kind = Kind::Device;
    // kDeviceArrival or kDeviceRemoveComplete for device events; the session change type
    // (kSessionLock, kSessionLogoff ...) for session events.
    uint32_t type = 0;
    std::wstring interfaceClass; // device events: the interface class GUID in braces
    std::wstring path;           // device events: the interface path
    uint32_t sessionId = 0;      // session events
};

class DeviceEventSubscription {
public:
    using Handler = std::function<void(const DeviceEvent&)>;
    // Subscribes; returns once the machine has registered the subscriber, so every event raised
    // after it returns is delivered. Null when the machine cannot be reached. When the machine's
    // stream ends, the subscription connects again with a growing pause (kFirstRetry doubling up
    // to kLongestRetry) and, once subscribed again, delivers a Resubscribed event.
    static std::unique_ptr<DeviceEventSubscription> start(Handler handler);
    static constexpr std::chrono::milliseconds kFirstRetry{50};
    static constexpr std::chrono::milliseconds kLongestRetry{5000};
    ~DeviceEventSubscription();
    DeviceEventSubscription(const DeviceEventSubscription&) = delete;
    DeviceEventSubscription& operator=(const DeviceEventSubscription&) = delete;

    // True while the machine's stream is open (false from the machine's stop until it is
    // subscribed again).
    bool isConnected() const;

private:
    struct State;
    explicit DeviceEventSubscription(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace nsh::device
