// The firmware interface of a simulated drive. The machine turns the control requests that reach
// a disk (SCSI and ATA pass-through, verify, reads and writes at an offset) into these requests;
// a firmware model answers them as the drive's bridge and disk would. ATA PASS-THROUGH command
// blocks inside SCSI requests are decoded once here, so a model that speaks ATA answers both.
#pragma once

#include "simulator/MachineDescription.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nsh::simulator {

enum class TransferDirection { None, In, Out };

// What became of a request at the transport: it ran (whatever the device's status), it outlived
// its time-out, or nothing answered.
enum class Outcome { Done, TimedOut, NoDevice };

struct ScsiRequest {
    std::vector<uint8_t> cdb;
    TransferDirection direction = TransferDirection::None;
    std::vector<uint8_t> dataOut;
    uint32_t dataInLength = 0;
    uint32_t timeoutSeconds = 0;
};

struct ScsiResult {
    Outcome outcome = Outcome::Done;
    uint8_t scsiStatus = 0; // 0 good, 2 check condition
    std::vector<uint8_t> sense;
    std::vector<uint8_t> dataIn;
    std::optional<uint32_t> dataOutTaken; // bytes of the data out the device took; unset: all
};

// The ATA registers of a command (and, in a result, the registers the device returned: status in
// command, error in features).
struct AtaTaskFile {
    uint8_t features = 0;
    uint8_t sectorCount = 0;
    uint8_t lbaLow = 0;
    uint8_t lbaMid = 0;
    uint8_t lbaHigh = 0;
    uint8_t device = 0;
    uint8_t command = 0;
};

struct AtaRequest {
    AtaTaskFile taskFile;
    AtaTaskFile previous; // 48-bit commands: the high-order registers
    bool extended = false;
    TransferDirection direction = TransferDirection::None;
    std::vector<uint8_t> dataOut;
    uint32_t dataInLength = 0;
    uint32_t timeoutSeconds = 0;
    std::vector<uint8_t> cdb; // the SCSI command block that carried it, empty for an ATA request
};

inline constexpr uint8_t kAtaStatusReady = 0x50; // DRDY | DSC
inline constexpr uint8_t kAtaStatusError = 0x51; // DRDY | DSC | ERR
inline constexpr uint8_t kAtaErrorAbort = 0x04;

struct AtaResult {
    Outcome outcome = Outcome::Done;
    AtaTaskFile registers; // registers.command is the status, registers.features the error
    std::vector<uint8_t> dataIn;
    std::optional<uint32_t> dataOutTaken; // bytes of the data out the device took; unset: all

    static AtaResult ok() { AtaResult r; r.registers.command = kAtaStatusReady; return r; }
    static AtaResult aborted()
    {
        AtaResult r;
        r.registers.command = kAtaStatusError;
        r.registers.features = kAtaErrorAbort;
        return r;
    }
    bool failed() const { return (registers.command & 0x01) != 0; }
};

enum class BlockOperation { Read, Write, Verify };

struct BlockRequest {
    BlockOperation operation = BlockOperation::Read;
    uint64_t offset = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data; // writes
};

struct BlockResult {
    Outcome outcome = Outcome::Done;
    uint32_t error = 0; // a Windows error code, 0 on success
    std::vector<uint8_t> data; // reads
};

// The miniport's own request (IOCTL_SCSI_MINIPORT): the SRB_IO_CONTROL header's signature and
// control code, and the bytes that follow the header.
struct MiniportRequest {
    std::string signature; // 8 bytes, as sent
    uint32_t controlCode = 0;
    uint32_t timeoutSeconds = 0;
    std::vector<uint8_t> data;
};

struct MiniportResult {
    Outcome outcome = Outcome::Done;
    bool supported = false; // false: the miniport does not know the request (ERROR_INVALID_FUNCTION)
    uint32_t returnCode = 0; // SRB_IO_CONTROL.ReturnCode
    std::vector<uint8_t> data; // the bytes after the header, at most as long as was sent
};

enum class PowerState { Active, Idle, Standby, Sleep };

// What a firmware model may ask of the machine it is plugged into. Every call may be made from
// inside a command (the drive's I/O lock is held then).
class FirmwareHost {
public:
    virtual ~FirmwareHost() = default;
    // True while the drive's button is held down.
    virtual bool buttonHeld() const = 0;
    // The drive answers a read of its button: true while held. The machine counts these reads, so
    // that the one who presses can see that the drive is being polled.
    virtual bool readButton() { return buttonHeld(); }
    // The machine's clock (tests move it).
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // The model's lasting state changed: the machine saves it with the drive's state.
    virtual void firmwareStateChanged() = 0;
    // The drive changed its power state (shown by status).
    virtual void powerStateChanged(PowerState) {}
};

class DriveFirmware {
public:
    virtual ~DriveFirmware() = default;

    // A SCSI command. ATA PASS-THROUGH (12) and (16) blocks go to ataCommand and come back with
    // the ATA status as SCSI status and sense; other blocks go to otherScsiCommand.
    ScsiResult scsiCommand(const ScsiRequest& request);
    virtual AtaResult ataCommand(const AtaRequest& request) = 0;
    virtual ScsiResult otherScsiCommand(const ScsiRequest& request) = 0;
    virtual BlockResult blockRequest(const BlockRequest& request) = 0;
    // The miniport's own requests; a model that has none leaves them unsupported.
    virtual MiniportResult miniportCommand(const MiniportRequest&) { return MiniportResult{}; }

    // The state that lasts across restarts (names, users, timers ...), and what status shows.
    // Neither may carry a password.
    virtual nlohmann::json saveState() const { return nlohmann::json::object(); }
    virtual void loadState(const nlohmann::json&) {}
    virtual nlohmann::json describe() const { return nlohmann::json::object(); }

    // Arms one of the model's named fault hooks for TIMES commands (< 0: for ever); false for a
    // name the model does not know.
    virtual bool armFault(const std::string& name, int times) { (void)name, (void)times; return false; }
    virtual void clearFaults() {}

    // Sense data for CHECK CONDITION (fixed format).
    static std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq);
};

// What a firmware model is built from.
struct DriveIdentity {
    std::string name;
    Bus bus = Bus::Usb;
    std::string vendor;
    std::string product;
    std::string serial;
    uint16_t revision = 0x0100;
    uint64_t length = 0;
    // k7 drives: the cipher key (32 hexadecimal digits, empty for the setting's default) and the
    // capabilities record of the machine file.
    std::string cipherKey;
    std::optional<K7CapabilitiesDescription> k7Capabilities;
};

// Builds the model a machine file names; null for an unknown model.
std::unique_ptr<DriveFirmware> makeFirmware(const std::string& model, const DriveIdentity& identity, FirmwareHost& host);
bool isKnownFirmware(const std::string& model);

} // namespace nsh::simulator
