// The vendor command sector of the USB 3.0 drives: the 512-byte request and answer blocks, the
// SCSI pass-through buffer that carries them as ATA SMART log sectors, the two command-block
// forms, one transfer, the write-then-read exchange and the two bridge flag probes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class OpenedDevice;

enum class CommandGroup : uint8_t {
    Status = 0x10,
    Button = 0x20,
    Identification = 0x40,
    EcoStatus = 0x60,
    EcoSettings = 0x61,
    Buzzer = 0x80,
};

// Bits of byte 15 of a status (group 10h) answer.
namespace StatusFlags {
inline constexpr uint8_t kBuzzer = 0x02;
inline constexpr uint8_t kEcoSupported = 0x10;
inline constexpr uint8_t kEcoStatus = 0x20;
inline constexpr uint8_t kButton = 0x40;
inline constexpr uint8_t kModel = 0x80;
} // namespace StatusFlags

class CommandSector {
public:
    static constexpr size_t kSize = 512;
    static constexpr size_t kSignature = 0; // 8 bytes "NEMRO000"
    static constexpr size_t kSignatureLength = 8;
    static constexpr size_t kDirection = 8;
    static constexpr size_t kReserved = 9;
    static constexpr size_t kGroup = 10;
    static constexpr size_t kStatus = 11;
    static constexpr size_t kSubCommand = 12;
    static constexpr size_t kParameters = 13; // bytes 13-15
    static constexpr size_t kStatusFlags = 15;
    static constexpr size_t kPayload = 16;
    static constexpr uint8_t kWrite = 'W';
    static constexpr uint8_t kRead = 'R';

    // 512 zero bytes.
    CommandSector() { m_bytes.fill(0); }
    // A request: the signature, 'W', the group and the sub-command; everything else zero.
    static CommandSector request(CommandGroup group, uint8_t subCommand = 0);

    uint8_t& operator[](size_t offset) { return m_bytes.at(offset); }
    uint8_t operator[](size_t offset) const { return m_bytes.at(offset); }
    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    CommandGroup group() const { return static_cast<CommandGroup>(m_bytes[kGroup]); }

    // The answer checks, in this order: direction 'R', status 0, reserved 0, the request's group,
    // and the signature compared without regard to ASCII case.
    bool isValidAnswerTo(CommandGroup group) const;

    // A big-endian 16-bit field.
    uint16_t word(size_t offset) const;
    // A text field of LENGTH bytes, up to its first zero byte; never past the field.
    std::string text(size_t offset, size_t length) const;
    // Writes TEXT into a field of LENGTH bytes, cut to the field, zero-filled; no terminator when
    // the text fills the field.
    void setText(size_t offset, size_t length, const std::string& text);

private:
    std::array<uint8_t, kSize> m_bytes;
};

// The two forms of the ATA PASS-THROUGH (12) block that carry the sector: each drive family is
// addressed only in its own form.
enum class CdbForm { Combo, Usb3 };

// The 12-byte command block of a SMART WRITE LOG (request) or READ LOG (answer) of one sector.
std::array<uint8_t, 12> commandSectorCdb(CdbForm form, bool read);

// The 96 bytes handed to IOCTL_SCSI_PASS_THROUGH_DIRECT as input and output: the 56-byte
// SCSI_PASS_THROUGH_DIRECT header of a 64-bit process, a 32-bit filler and 32 sense bytes.
struct PassThroughBuffer {
    static constexpr uint32_t kSize = 96;
    static constexpr uint32_t kHeaderSize = 56;
    static constexpr uint32_t kSenseOffset = 60;
    static constexpr uint8_t kSenseLength = 32;
    static constexpr uint32_t kSectorTimeOut = 2;
    static constexpr uint32_t kAtacbTimeOut = 5;

    std::array<uint8_t, kSize> bytes{};

    // Fills the header: Length 56, the command block, SenseInfoLength 32 at offset 60, the
    // direction, the data buffer and its length, and the time-out in seconds.
    void prepare(const uint8_t* cdb, uint8_t cdbLength, bool dataIn, uint8_t* data, uint32_t length,
                 uint32_t timeOutSeconds);
    uint8_t scsiStatus() const;
    // The DataTransferLength the driver wrote back: the bytes that really moved.
    uint32_t dataTransferLength() const;
};

// One transfer in the Combo form: false at once when LENGTH is non-zero and SECTOR null;
// otherwise whether the pass-through request succeeded. BUFFER must be zeroed by the caller.
bool sendCommandSector(OpenedDevice& device, PassThroughBuffer& buffer, uint32_t length, bool readFlag, uint8_t* sector);

// One command: the request written with the form's write block (its outcome is not looked at:
// a bridge may take the sector while the drive refuses the log write), then the answer read into
// a zeroed sector. Nothing when the read failed, ended with a SCSI status other than 0, moved
// fewer than 512 bytes, or the answer fails the checks of CommandSector::isValidAnswerTo.
// LAST_ON_DEVICE: the read is the last request made of the device (OpenedDevice::lastControl).
std::optional<CommandSector> exchangeCommandSector(OpenedDevice& device, CdbForm form, const CommandSector& request,
                                                   bool lastOnDevice = false);

// The factories' probes: one status exchange; false when it fails or flag 10h is missing.
// V5 (Usb3 form): the button flag 40h is set exactly when WANT_BUTTON.
// V6 (Combo form): without 40h, true when !WANT_BUTTON; with 40h, true when WANT_BUTTON and 80h
// is clear.
bool matchesBridgeFlagsV5(OpenedDevice& device, bool wantButton);
bool matchesBridgeFlagsV6(OpenedDevice& device, bool wantButton);
