// The machine's device and session events as the controls the manager delivers for them: a
// device-interface arrival or removal becomes a device-event control with its record, a console
// session change a session-change control with the session record.
#pragma once

#include "platform/device/DeviceEvents.h"
#include "platform/service/DeviceBroadcast.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nsh::service {

// The device-event type that tells the service its device events were interrupted (the machine
// restarted) and the present devices must be listed again (DBT_DEVNODES_CHANGED). Its record names
// the disk interface class and no path.
inline constexpr uint32_t kDeviceNodesChanged = 0x0007;

// The session-change record handed to the handler: its size (8) and the session id.
inline constexpr size_t kSessionNotificationSize = 8;

struct MachineControl {
    uint32_t control = 0;
    uint32_t eventType = 0;
    std::vector<uint8_t> eventData;
    // Device events: the interface class of the record, for the registered notifications.
    InterfaceClassGuid interfaceClass;
};

// A resubscription becomes a device-event control of type kDeviceNodesChanged. Nothing for an
// event no service is told of: a device event other than an arrival or a removal,
// an interface class that is no GUID, a path that is empty, holds a NUL or does not fit a
// record; a session change type the manager does not know.
std::optional<MachineControl> machineControlOf(const nsh::device::DeviceEvent& event);

std::vector<uint8_t> sessionNotificationRecord(uint32_t sessionId);

} // namespace nsh::service
