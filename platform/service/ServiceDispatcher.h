// A service's side of the service manager: the dispatcher that serves the control socket, the
// control handler, status reports, device notifications, and the machine's device and session
// events delivered as controls.
#pragma once

#include "platform/service/DeviceBroadcast.h"
#include "platform/service/ServiceTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nsh::service {

using ServiceMainFunction = std::function<void()>;

// Connects to the manager that started this process, runs SERVICE_MAIN on a thread of its own
// and serves controls on the calling thread until SERVICE_MAIN has returned. 1063 when the process
// was not started by the manager, 1056 when another instance already runs.
uint32_t startServiceDispatcher(const std::wstring& name, ServiceMainFunction serviceMain);

// Runs on the dispatcher's thread for each control; EVENT_DATA is valid only during the call.
// Returns 0 for a handled control, 120 for one it does not implement.
using ControlHandler =
    std::function<uint32_t(uint32_t control, uint32_t eventType, const uint8_t* eventData, size_t eventSize)>;

class ServiceStatusHandle;

// Null when NAME is not the service this dispatcher runs.
ServiceStatusHandle* registerServiceCtrlHandler(const std::wstring& name, ControlHandler handler);
// Records the status that queries and controls answer with.
bool setServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& status);

// Device-interface arrivals and removals of that class reach the handler as device-event controls
// while the notification is registered. 0 on failure.
uint64_t registerDeviceNotification(ServiceStatusHandle* handle, const InterfaceClassGuid& interfaceClass);
bool unregisterDeviceNotification(uint64_t notification);

// One change on the machine: a device interface that arrived or went, or a session change.
struct MachineEvent {
    enum class Kind { DeviceArrival, DeviceRemoveComplete, SessionChange };
    Kind kind = Kind::DeviceArrival;
    InterfaceClassGuid interfaceClass;
    std::wstring path;
    uint32_t sessionEvent = 0;
    uint32_t sessionId = 0;
};

// What tells the dispatcher of the machine's changes (the simulated machine's event subscription).
// start may deliver from any thread; after stop returns it delivers nothing more.
class MachineEventSource {
public:
    virtual ~MachineEventSource() = default;
    virtual bool start(std::function<void(const MachineEvent&)> deliver) = 0;
    virtual void stop() = 0;
};

// Set before startServiceDispatcher; without a source no device or session events arrive.
void setMachineEventSource(std::shared_ptr<MachineEventSource> source);

// The session-change record handed to the handler: its size (8) and the session id.
inline constexpr size_t kSessionNotificationSize = 8;

} // namespace nsh::service
