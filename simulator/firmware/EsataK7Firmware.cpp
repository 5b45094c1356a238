#include "simulator/firmware/EsataK7Firmware.h"

#include <stdexcept>

namespace nsh::simulator {

namespace {

constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kVendorCommand = 0xE4;

std::unique_ptr<K7Drive> makeDrive(const DriveIdentity& identity, FirmwareHost& host)
{
    // The machine file's reader has checked the key; a bad one here is a caller's fault, and the
    // drive must not quietly run under another key.
    std::unique_ptr<K7Drive> drive = makeK7Drive(identity, identity.cipherKey, host);
    if (!drive)
        throw std::invalid_argument("k7 drive " + identity.name + ": the cipher key is not 32 hexadecimal digits");
    return drive;
}

// The chip's faults by name; each sets the count of the chip's fault it names.
struct ChipHook {
    const char* name;
    int EsataChipFaults::*count;
    uint8_t redoStatus; // the status a "redo" hook answers with, 0 for the others
};

const ChipHook kChipHooks[] = {
    {"chip-busy", &EsataChipFaults::busy, 0},
    {"chip-redo-8", &EsataChipFaults::redoCount, 0x08},
    {"chip-redo-9", &EsataChipFaults::redoCount, 0x09},
    {"chip-redo-B", &EsataChipFaults::redoCount, 0x0B},
    {"chip-redo-C", &EsataChipFaults::redoCount, 0x0C},
    {"chip-bad-signature", &EsataChipFaults::badSignature, 0},
    {"chip-oversize", &EsataChipFaults::oversizeAnswer, 0},
    {"chip-transfer-error", &EsataChipFaults::transferErrors, 0},
    {"chip-no-sense", &EsataChipFaults::noSense, 0},
};

} // namespace

EsataK7Firmware::EsataK7Firmware(const DriveIdentity& identity, FirmwareHost& host)
    : m_plain(identity, host), m_drive(makeDrive(identity, host)),
      m_chip(std::make_unique<EsataBridgeChip>(*m_drive, identity.length))
{
    if (identity.k7Capabilities) {
        const K7CapabilitiesDescription& given = *identity.k7Capabilities;
        K7Drive::Capabilities record;
        record.flags = given.flags;
        record.raidModeSelected = given.raidModeSelected;
        record.raidModeUsed = given.raidModeUsed;
        record.raid0Start = given.raid0Start;
        record.raid0Size = given.raid0Size.value_or(identity.length / 512);
        record.raid1Start = given.raid1Start;
        record.raid1Size = given.raid1Size;
        m_capabilities = record;
        m_drive->setCapabilities(record);
    }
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
    // The machine file's record is the drive's hardware: it holds over a saved one.
    if (m_capabilities)
        m_drive->setCapabilities(*m_capabilities);
}

nlohmann::json EsataK7Firmware::describe() const
{
    // The drive's name, lock state and users at the top, the chip's own state beside them.
    nlohmann::json result = m_drive->describe();
    nlohmann::json chip = m_chip->describe();
    chip.erase("drive");
    result["chip"] = chip;
    return result;
}

bool EsataK7Firmware::armFault(const std::string& name, int times)
{
    for (const ChipHook& hook : kChipHooks) {
        if (name != hook.name)
            continue;
        EsataChipFaults& faults = m_chip->faults();
        faults.*hook.count = times < 0 ? -1 : times;
        if (hook.redoStatus)
            faults.redoStatus = times == 0 ? 0 : hook.redoStatus;
        return true;
    }
    return m_drive->armFault(name, times);
}

void EsataK7Firmware::clearFaults()
{
    m_chip->faults() = EsataChipFaults{};
    m_drive->clearFaults();
}

} // namespace nsh::simulator
