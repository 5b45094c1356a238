// A plain disk with no vendor protocol: it answers ATA IDENTIFY, power and cache commands, the
// basic SCSI commands and verifies, and aborts everything else (vendor log sectors included), as
// a drive of another maker would.
#pragma once

#include "simulator/firmware/DriveFirmware.h"

namespace nsh::simulator {

class PlainDiskFirmware : public DriveFirmware {
public:
    PlainDiskFirmware(DriveIdentity identity, FirmwareHost& host);

    AtaResult ataCommand(const AtaRequest& request) override;
    ScsiResult otherScsiCommand(const ScsiRequest& request) override;
    BlockResult blockRequest(const BlockRequest& request) override;
    nlohmann::json describe() const override;

    // The 512-byte IDENTIFY DEVICE answer.
    std::vector<uint8_t> identifyData() const;

private:
    DriveIdentity m_identity;
    FirmwareHost& m_host;
    bool m_standby = false;
};

} // namespace nsh::simulator
