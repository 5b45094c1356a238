// The USB 3.0 bridge of the Usb3 and combo drives: vendor command sectors written and read as
// SMART log sectors (WRITE LOG D6h, READ LOG D5h, log address 0) in the ATA PASS-THROUGH (12)
// form of the drive's family, every other command answered by the disk behind it.
#pragma once

#include "simulator/firmware/DriveFirmware.h"
#include "simulator/firmware/FirmwareFaults.h"
#include "simulator/firmware/PlainDiskFirmware.h"

#include <array>
#include <optional>
#include <string>

namespace nsh::simulator {

class Usb3BridgeFirmware : public DriveFirmware {
public:
    // Usb3: OFF_LINE 3 and device byte 4Fh; Combo: OFF_LINE 0 and device byte A0h. A bridge
    // answers only its own family's form.
    enum class Family { Usb3, Combo };
    struct Kind {
        Family family = Family::Combo;
        uint8_t statusFlags = 0x10; // without the eco status bit, which follows the drive's state
        uint16_t productId = 0;
    };
    // The kinds of the machine files: "usb3", "usb3-combo", "usb3-combo-button".
    static std::optional<Kind> kindOf(const std::string& model);

    static constexpr size_t kSector = 512;
    static constexpr size_t kSignature = 0;
    static constexpr size_t kDirection = 8;
    static constexpr size_t kReserved = 9;
    static constexpr size_t kGroup = 10;
    static constexpr size_t kStatus = 11;
    static constexpr size_t kSubCommand = 12;
    static constexpr size_t kParameter1 = 13;
    static constexpr size_t kParameter2 = 14;
    static constexpr size_t kParameter3 = 15;
    static constexpr size_t kPayload = 16;
    static constexpr size_t kNameLength = 16;

    Usb3BridgeFirmware(std::string model, Kind kind, DriveIdentity identity, FirmwareHost& host);

    AtaResult ataCommand(const AtaRequest& request) override;
    ScsiResult otherScsiCommand(const ScsiRequest& request) override { return m_disk.otherScsiCommand(request); }
    BlockResult blockRequest(const BlockRequest& request) override { return m_disk.blockRequest(request); }
    nlohmann::json saveState() const override;
    void loadState(const nlohmann::json& state) override;
    nlohmann::json describe() const override;

    // Fault hooks: "signature" (a wrong signature), "lowercase-signature", "lowercase-direction",
    // "status" (status byte 1), "reserved" (byte 9 set), "group" (another group), "write-refused"
    // (the bridge takes the sector, the drive refuses the log write), "write-fails" (the bridge
    // does not take the sector: none of its bytes go, and the answer waiting is the one before), "read-fails" (check condition),
    // "short-read" (half a sector), "timeout" (the next transfer), "read-timeout" (the next read),
    // "unterminated-name" (the name field and what
    // follows it hold no zero byte). Each applies to the command it affects.
    FirmwareFaults& faults() { return m_faults; }
    bool armFault(const std::string& name, int times) override { return m_faults.arm(name, times); }
    void clearFaults() override { m_faults.clear(); }

private:
    using Sector = std::array<uint8_t, kSector>;
    AtaResult writeLog(const AtaRequest& request);
    AtaResult readLog(const AtaRequest& request);
    bool isOwnForm(const std::vector<uint8_t>& cdb) const;
    Sector answerTo(const Sector& request);
    uint8_t statusFlags() const;

    std::string m_model;
    Kind m_kind;
    DriveIdentity m_identity;
    FirmwareHost& m_host;
    PlainDiskFirmware m_disk;
    FirmwareFaults m_faults;
    std::optional<Sector> m_answer; // the answer to the last sector taken, until the next one

    // Lasting state.
    std::string m_name;
    bool m_nameStored = false;
    uint8_t m_standbyTimer = 60;
    bool m_eco = true;
    bool m_buzzer = true;
    bool m_standby = false;
};

} // namespace nsh::simulator
