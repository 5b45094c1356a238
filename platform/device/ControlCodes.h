// Control codes, access rights, share modes and structure sizes that cross from the programs to the
// simulated devices. They keep their Windows values: the bytes travel as they are.
#pragma once

#include <cstdint>

namespace nsh::device {

// Access rights and share modes of an open.
inline constexpr uint32_t kMaximumAllowed = 0x02000000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kFileReadData = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;
inline constexpr uint32_t kFileReadAttributes = 0x0080;
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kFileShareRead = 1;
inline constexpr uint32_t kFileShareWrite = 2;
inline constexpr uint32_t kFileShareDelete = 4;

// Storage, disk and volume requests.
inline constexpr uint32_t kIoctlStorageGetDeviceNumber = 0x2D1080;
inline constexpr uint32_t kIoctlStorageMediaRemoval = 0x2D4804;
inline constexpr uint32_t kIoctlStorageEjectMedia = 0x2D4808;
inline constexpr uint32_t kIoctlDiskGetDriveLayout = 0x7400C;
inline constexpr uint32_t kIoctlDiskGetDriveLayoutEx = 0x70050;
inline constexpr uint32_t kIoctlDiskGetLengthInfo = 0x7405C;
inline constexpr uint32_t kIoctlDiskUpdateProperties = 0x70140;
inline constexpr uint32_t kIoctlDiskSetDriveLayoutEx = 0x7C054;
inline constexpr uint32_t kIoctlDiskCreateDisk = 0x7C058;
inline constexpr uint32_t kIoctlDiskDeleteDriveLayout = 0x7C100;
inline constexpr uint32_t kIoctlDiskVerify = 0x70014;
inline constexpr uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x560000;
inline constexpr uint32_t kIoctlVolumeOnline = 0x56C008;
inline constexpr uint32_t kIoctlVolumeOffline = 0x56C00C;
inline constexpr uint32_t kFsctlLockVolume = 0x90018;
inline constexpr uint32_t kFsctlUnlockVolume = 0x9001C;
inline constexpr uint32_t kFsctlDismountVolume = 0x90020;

// Pass-through requests that carry a command block to the drive's firmware.
inline constexpr uint32_t kIoctlScsiPassThrough = 0x4D004;
inline constexpr uint32_t kIoctlScsiPassThroughDirect = 0x4D014;
inline constexpr uint32_t kIoctlAtaPassThrough = 0x4D02C;
inline constexpr uint32_t kIoctlAtaPassThroughDirect = 0x4D030;
inline constexpr uint32_t kIoctlIdePassThrough = 0x4D028;
// The miniport's own requests: an SRB_IO_CONTROL header, then its data.
inline constexpr uint32_t kIoctlScsiMiniport = 0x4D008;
// The SMART requests of the disk driver.
inline constexpr uint32_t kSmartGetVersion = 0x74080;
inline constexpr uint32_t kSmartSendDriveCommand = 0x7C084;
inline constexpr uint32_t kSmartRcvDriveData = 0x7C088;

// The access a request needs, from bits 14-15 of its code: 0 any, 1 read, 2 write, 3 both.
constexpr uint32_t requiredAccessBits(uint32_t code) { return (code >> 14) & 3; }

// Layout of the 64-bit SCSI_PASS_THROUGH and SCSI_PASS_THROUGH_DIRECT headers (56 bytes): the
// direct form carries a pointer to the data at offset 24, the buffered form an offset into the
// request's own buffer there.
namespace spt {
inline constexpr uint32_t kHeaderSize = 56;
inline constexpr uint32_t kLength = 0;         // u16
inline constexpr uint32_t kScsiStatus = 2;     // u8
inline constexpr uint32_t kCdbLength = 6;      // u8
inline constexpr uint32_t kSenseInfoLength = 7; // u8
inline constexpr uint32_t kDataIn = 8;         // u8: 0 out, 1 in, 2 unspecified
inline constexpr uint32_t kDataTransferLength = 12; // u32
inline constexpr uint32_t kTimeOutValue = 16;  // u32 seconds
inline constexpr uint32_t kDataBuffer = 24;    // pointer (direct) or offset (buffered)
inline constexpr uint32_t kSenseInfoOffset = 32; // u32
inline constexpr uint32_t kCdb = 36;           // 16 bytes
inline constexpr uint8_t kDataOut = 0;
inline constexpr uint8_t kDataInFlag = 1;
inline constexpr uint8_t kDataUnspecified = 2;
} // namespace spt

// Layout of the 64-bit ATA_PASS_THROUGH_EX and ATA_PASS_THROUGH_DIRECT headers (48 bytes).
namespace apt {
inline constexpr uint32_t kHeaderSize = 48;
inline constexpr uint32_t kLength = 0;          // u16
inline constexpr uint32_t kAtaFlags = 2;        // u16
inline constexpr uint32_t kDataTransferLength = 8; // u32
inline constexpr uint32_t kTimeOutValue = 12;   // u32 seconds
inline constexpr uint32_t kDataBuffer = 24;     // pointer (direct) or offset (buffered)
inline constexpr uint32_t kPreviousTaskFile = 32; // 8 bytes
inline constexpr uint32_t kCurrentTaskFile = 40;  // 8 bytes
inline constexpr uint16_t kFlagDrdyRequired = 0x01;
inline constexpr uint16_t kFlagDataIn = 0x02;
inline constexpr uint16_t kFlagDataOut = 0x04;
inline constexpr uint16_t kFlag48Bit = 0x08;
} // namespace apt

// The most data one pass-through request may carry to or from a drive.
inline constexpr uint32_t kMaxTransferLength = 65536;

// Device event types (DBT_) and session change types (WTS_), as a service receives them.
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;
inline constexpr uint32_t kSessionConsoleConnect = 1;
inline constexpr uint32_t kSessionConsoleDisconnect = 2;
inline constexpr uint32_t kSessionLogon = 5;
inline constexpr uint32_t kSessionLogoff = 6;
inline constexpr uint32_t kSessionLock = 7;
inline constexpr uint32_t kSessionUnlock = 8;

// Drive types of a root path, as GetDriveType numbers them.
enum class DriveType : uint32_t {
    Unknown = 0,
    NoRootDirectory = 1,
    Removable = 2,
    Fixed = 3,
    Remote = 4,
    CdRom = 5,
    RamDisk = 6,
};

} // namespace nsh::device
