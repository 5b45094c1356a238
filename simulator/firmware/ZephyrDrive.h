// The zephyr drive behind its JMicron USB bridge: ATACB blocks (DFh) carrying the drive's ATA
// commands (IDENTIFY with the power-management words 82, 83, 85 and 86, FLUSH CACHE, SET FEATURES
// 05h/85h, STANDBY) and the bridge's register read of the front panel's button block.
#pragma once

#include "simulator/firmware/DriveFirmware.h"
#include "simulator/firmware/FirmwareFaults.h"
#include "simulator/firmware/PlainDiskFirmware.h"

namespace nsh::simulator {

class ZephyrDriveFirmware : public DriveFirmware {
public:
    // The ATACB block: byte 0 DFh; byte 1 10h when data comes from the drive; byte 2 00h for an
    // ATA command, 01h for a read of the bridge's registers; bytes 3-4 the length, big-endian;
    // bytes 5-11 features, count, LBA low, mid, high, device and command (for a register read the
    // register address, its page in byte 8).
    static constexpr uint8_t kAtacb = 0xDF;
    static constexpr size_t kAtacbDirection = 1;
    static constexpr size_t kAtacbKind = 2;
    static constexpr size_t kAtacbLength = 3;
    static constexpr size_t kAtacbTaskFile = 5;
    static constexpr size_t kAtacbRegisterPage = 8;
    static constexpr uint8_t kDataFromDrive = 0x10;
    static constexpr uint8_t kAtaCommand = 0x00;
    static constexpr uint8_t kRegisterRead = 0x01;
    static constexpr uint8_t kButtonPage = 0xFF;
    // The button block's low three bits: 7 held, 6 released.
    static constexpr uint16_t kButtonHeld = 0x0007;
    static constexpr uint16_t kButtonReleased = 0x0006;

    ZephyrDriveFirmware(DriveIdentity identity, FirmwareHost& host);

    AtaResult ataCommand(const AtaRequest& request) override;
    ScsiResult otherScsiCommand(const ScsiRequest& request) override;
    BlockResult blockRequest(const BlockRequest& request) override { return m_disk.blockRequest(request); }
    nlohmann::json saveState() const override;
    void loadState(const nlohmann::json& state) override;
    nlohmann::json describe() const override;

    // The IDENTIFY DEVICE answer with the power-management words of the drive's state.
    std::vector<uint8_t> identifyData() const;

    // Fault hooks: "timeout", "error" (check condition), "button-odd" (a button block whose low
    // bits are neither 7 nor 6). Each applies to the next ATACB command.
    FirmwareFaults& faults() { return m_faults; }
    bool armFault(const std::string& name, int times) override { return m_faults.arm(name, times); }
    void clearFaults() override { m_faults.clear(); }

private:
    ScsiResult atacb(const ScsiRequest& request);

    DriveIdentity m_identity;
    FirmwareHost& m_host;
    PlainDiskFirmware m_disk;
    FirmwareFaults m_faults;
    bool m_apm = true;
    uint8_t m_standbyTimer = 60;
    bool m_standby = false;
    std::vector<std::string> m_commands; // the ATA commands of this run, newest last (at most 32)
};

} // namespace nsh::simulator
