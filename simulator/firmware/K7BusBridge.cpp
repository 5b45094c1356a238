/*
 * Wraps a k7 firmware model as a drive behind a bus bridge: requests go on unchanged to the
 * wrapped model, except SMART commands, which are aborted here, and the description gains the name
 * of the bridge's bus.
 */
#include "simulator/firmware/K7BusBridge.h"

namespace nsh::simulator {

namespace {

constexpr uint8_t kAtaSmart = 0xB0;

} // namespace

K7BusBridgeFirmware::K7BusBridgeFirmware(const DriveIdentity& identity, FirmwareHost& host)
    : m_bus(identity.bus), m_k7(identity, host)
{
}

AtaResult K7BusBridgeFirmware::ataCommand(const AtaRequest& request)
{
    // Stopped before m_k7 is called, so a SMART command cannot change its state.
    if (request.taskFile.command == kAtaSmart)
        return AtaResult::aborted();
    return m_k7.ataCommand(request);
}

ScsiResult K7BusBridgeFirmware::otherScsiCommand(const ScsiRequest& request)
{
    return m_k7.otherScsiCommand(request);
}

BlockResult K7BusBridgeFirmware::blockRequest(const BlockRequest& request)
{
    return m_k7.blockRequest(request);
}

nlohmann::json K7BusBridgeFirmware::describe() const
{
    nlohmann::json result = m_k7.describe();
    result["bridge"] = std::string(busText()) + " bridge";
    return result;
}

} // namespace nsh::simulator
