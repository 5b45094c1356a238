// The vendor command block of the JMicron USB bridges that carries a raw ATA task file to the
// drive behind them, sent in the same SCSI pass-through buffer as the command sector.
#pragma once

#include <array>
#include <cstdint>

class OpenedDevice;

// The ATA registers of one command.
struct AtacbTaskFile {
    uint8_t features = 0;
    uint8_t sectorCount = 0;
    uint8_t lbaLow = 0;
    uint8_t lbaMid = 0;
    uint8_t lbaHigh = 0;
    uint8_t device = 0;
    uint8_t command = 0;
};

namespace ata {
inline constexpr uint8_t kIdentifyDevice = 0xEC;
inline constexpr uint8_t kFlushCache = 0xE7;
inline constexpr uint8_t kSetFeatures = 0xEF;
inline constexpr uint8_t kStandby = 0xE2;
inline constexpr uint8_t kEnableApm = 0x05;
inline constexpr uint8_t kDisableApm = 0x85;
} // namespace ata

struct AtacbCommand {
    static constexpr uint8_t kOperationCode = 0xDF;
    static constexpr uint8_t kDataFromDrive = 0x10;
    static constexpr uint32_t kDataLength = 512;

    // DFh, 10h with data from the drive (00h without), 00h, the transfer length big-endian, then
    // features, count, LBA low, mid, high, device and command.
    static std::array<uint8_t, 12> block(const AtacbTaskFile& taskFile, bool withData);
};

// One command: with DATA (512 bytes, from the drive) or without (DATA null). True when the request
// succeeded and the SCSI status it returned is 0.
bool sendAtacbCommand(OpenedDevice& device, const AtacbTaskFile& taskFile, uint8_t* data);
