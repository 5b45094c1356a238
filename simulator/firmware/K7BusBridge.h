// A k7 drive on USB or FireWire: the bus's bridge (a USB mass-storage bridge, or an SBP-2 bridge on
// FireWire) in front of the k7's own bridge chip and drive. The bridge carries SCSI commands and
// block transfers; of the vendor protocol only the SCSI command E4h gets through, which is how the
// UPT (USB) and FPT (FireWire) methods reach the chip. SMART commands, and so every exchange block
// that rides in SMART logs or attributes, stop at the bridge as with any disk of that bus; the
// drive's other ATA commands (identification, standby) pass. Fault hooks are the k7's.
#pragma once

#include "simulator/firmware/EsataK7Firmware.h"

namespace nsh::simulator {

class K7BusBridgeFirmware : public DriveFirmware {
public:
    K7BusBridgeFirmware(const DriveIdentity& identity, FirmwareHost& host);

    AtaResult ataCommand(const AtaRequest& request) override;
    ScsiResult otherScsiCommand(const ScsiRequest& request) override;
    BlockResult blockRequest(const BlockRequest& request) override;
    nlohmann::json saveState() const override { return m_k7.saveState(); }
    void loadState(const nlohmann::json& state) override { m_k7.loadState(state); }
    nlohmann::json describe() const override;
    bool armFault(const std::string& name, int times) override { return m_k7.armFault(name, times); }
    void clearFaults() override { m_k7.clearFaults(); }

    EsataBridgeChip& chip() { return m_k7.chip(); }
    K7Drive& drive() { return m_k7.drive(); }
    // "USB" or "FireWire".
    const char* busText() const { return m_bus == Bus::FireWire ? "FireWire" : "USB"; }

private:
    Bus m_bus;
    EsataK7Firmware m_k7;
};

} // namespace nsh::simulator
