// The eSATA k7 drive as the machine sees it: the bridge chip in front of the k7 drive model. The
// chip hears the exchange blocks (SMART log and attribute requests, the vendor SCSI command,
// verifies and the mailbox sector) and keeps the disk's sectors; identification, power and cache
// commands and the basic SCSI commands are answered as a plain disk of the drive's identity.
// Fault hooks: the drive's (K7Drive::armFault) and the chip's, "chip-busy", "chip-redo-8", "-9",
// "-B", "-C", "chip-bad-signature", "chip-oversize", "chip-transfer-error", "chip-no-sense".
#pragma once

#include "simulator/firmware/EsataBridgeChip.h"
#include "simulator/firmware/K7Drive.h"
#include "simulator/firmware/PlainDiskFirmware.h"

#include <memory>
#include <optional>

namespace nsh::simulator {

class EsataK7Firmware : public DriveFirmware {
public:
    EsataK7Firmware(const DriveIdentity& identity, FirmwareHost& host);

    AtaResult ataCommand(const AtaRequest& request) override;
    ScsiResult otherScsiCommand(const ScsiRequest& request) override;
    BlockResult blockRequest(const BlockRequest& request) override;
    nlohmann::json saveState() const override;
    void loadState(const nlohmann::json& state) override;
    nlohmann::json describe() const override;
    bool armFault(const std::string& name, int times) override;
    void clearFaults() override;

    EsataBridgeChip& chip() { return *m_chip; }
    K7Drive& drive() { return *m_drive; }

private:
    PlainDiskFirmware m_plain;
    std::unique_ptr<K7Drive> m_drive;
    std::unique_ptr<EsataBridgeChip> m_chip;
    std::optional<K7Drive::Capabilities> m_capabilities; // the machine file's, when it gives one
};

} // namespace nsh::simulator
