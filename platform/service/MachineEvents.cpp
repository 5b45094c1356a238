// Machine events turned into control requests, checked before any record is built.
#include "platform/service/MachineEvents.h"

#include "platform/service/ServiceTypes.h"
#include "platform/text/Utf8.h"

namespace nsh::service {

namespace {

// Session change types run from console connect (1) to session terminate (11).
constexpr uint32_t kLastSessionChangeType = 11;

} // namespace

std::vector<uint8_t> sessionNotificationRecord(uint32_t sessionId)
{
    std::vector<uint8_t> record(kSessionNotificationSize, 0);
    record[0] = static_cast<uint8_t>(kSessionNotificationSize);
    for (int i = 0; i < 4; ++i)
        record[4 + i] = static_cast<uint8_t>(sessionId >> (8 * i));
    return record;
}

std::optional<MachineControl> machineControlOf(const nsh::device::DeviceEvent& event)
{
    using Kind = nsh::device::DeviceEvent::Kind;
    if (event.kind == Kind::Resubscribed)
        return MachineControl{kControlDeviceEvent, kDeviceNodesChanged,
                              encodeDeviceInterfaceRecord({kDiskInterfaceGuid, L""}), kDiskInterfaceGuid};
    if (event.kind == Kind::Session) {
        if (event.type == 0 || event.type > kLastSessionChangeType)
            return std::nullopt;
        return MachineControl{kControlSessionChange, event.type, sessionNotificationRecord(event.sessionId), {}};
    }
    if (event.type != kDeviceArrival && event.type != kDeviceRemoveComplete)
        return std::nullopt;
    std::optional<InterfaceClassGuid> interfaceClass = InterfaceClassGuid::fromString(text::toUtf8(event.interfaceClass));
    if (!interfaceClass || event.path.empty() || event.path.find(L'\0') != std::wstring::npos)
        return std::nullopt;
    std::vector<uint8_t> record = encodeDeviceInterfaceRecord({*interfaceClass, event.path});
    // The record must read back as it was meant: a path too long for one is dropped.
    if (record.size() > kMaxDeviceInterfaceRecordSize || !decodeDeviceInterfaceRecord(record.data(), record.size()))
        return std::nullopt;
    return MachineControl{kControlDeviceEvent, event.type, std::move(record), *interfaceClass};
}

} // namespace nsh::service
