// A service's side of the service manager: the dispatcher that serves the control socket, the
// control handler, status reports, device notifications, and the machine's device and session
// events delivered as controls.
#pragma once

#include "platform/service/DeviceBroadcast.h"
#include "platform/service/MachineEvents.h"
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

// The machine's device and session events reach the service as the manager delivers them: the
// dispatcher subscribes to them before it reports the service started (see MachineEvents.h).

} // namespace nsh::service
