#include "simulator/firmware/EsataK7Firmware.h"

namespace nsh::simulator {

namespace {

constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kVendorCommand = 0xE4;

} // namespace

EsataK7Firmware::EsataK7Firmware(const DriveIdentity& identity, FirmwareHost& host)
    : m_plain(identity, host), m_drive(makeK7Drive(identity, "", host)),
      m_chip(std::make_unique<EsataBridgeChip>(*m_drive, identity.length))
{
}

AtaResult EsataK7Firmware::ataCommand(const AtaRequest& request)
{
    // SMART requests may carry an exchange block; the rest is the disk's own business.
    if (request.taskFile.command == kAtaSmart)
        return m_chip->ataCommand(request);
    return m_plain.ataCommand(request);
}

ScsiResult EsataK7Firmware::otherScsiCommand(const ScsiRequest& request)
{
    if (!request.cdb.empty() && request.cdb[0] == kVendorCommand)
        return m_chip->otherScsiCommand(request);
    return m_plain.otherScsiCommand(request);
}

BlockResult EsataK7Firmware::blockRequest(const BlockRequest& request)
{
    return m_chip->blockRequest(request);
}

nlohmann::json EsataK7Firmware::saveState() const
{
    return m_drive->saveState();
}

void EsataK7Firmware::loadState(const nlohmann::json& state)
{
    m_drive->loadState(state);
}

nlohmann::json EsataK7Firmware::describe() const
{
    return nlohmann::json{{"model", "k7"}, {"chip", m_chip->describe()}, {"drive", m_drive->describe()}};
}

bool EsataK7Firmware::armFault(const std::string& name, int times)
{
    return m_drive->armFault(name, times);
}

void EsataK7Firmware::clearFaults()
{
    m_drive->clearFaults();
}

} // namespace nsh::simulator
