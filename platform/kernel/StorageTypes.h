// Storage, SCSI, ATA, SMART and mount-manager request codes and records as the disk stack and its
// filters exchange them, with the Windows layouts of each architecture (pointer-sized members are
// ULONG_PTR, so i386 builds get the 32-bit layouts).
#pragma once

#include "platform/kernel/Wdm.h"

// Fixes the numbers and byte layouts that disk requests carry, so that sender and receiver agree
// on each offset. The device control codes pack four fields: the device type from bit 16, the
// access in bits 14-15, the function in bits 2-13 and the transfer method in bits 0-1; 0x4D004 is
// type 4, access 3, function 0x401, method 0. The records describe request buffers, several of
// them only the fixed part with data behind it. The static_asserts at the end stop the build when
// a changed member, type or packing moves a checked layout.
inline constexpr ULONG IOCTL_SCSI_GET_ADDRESS = 0x41018;
inline constexpr ULONG IOCTL_SCSI_PASS_THROUGH = 0x4D004;
inline constexpr ULONG IOCTL_SCSI_MINIPORT = 0x4D008;
inline constexpr ULONG IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
inline constexpr ULONG IOCTL_IDE_PASS_THROUGH = 0x4D028;
inline constexpr ULONG IOCTL_ATA_PASS_THROUGH = 0x4D02C;
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
inline constexpr ULONG IOCTL_DISK_VERIFY = 0x70014;
inline constexpr ULONG IOCTL_DISK_IS_WRITABLE = 0x70024;
inline constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048;
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
inline constexpr ULONG IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_LAYOUT = 0x7400C;
inline constexpr ULONG IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr ULONG SMART_GET_VERSION = 0x74080;
inline constexpr ULONG IOCTL_DISK_MEDIA_REMOVAL = 0x74804;
inline constexpr ULONG SMART_SEND_DRIVE_COMMAND = 0x7C084;
inline constexpr ULONG SMART_RCV_DRIVE_DATA = 0x7C088;
inline constexpr ULONG IOCTL_DISK_UPDATE_DRIVE_SIZE = 0x7C0C8;
inline constexpr ULONG IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
inline constexpr ULONG IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr ULONG IOCTL_MOUNTMGR_QUERY_POINTS = 0x6D0008;
inline constexpr ULONG FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr ULONG FSCTL_DISMOUNT_VOLUME = 0x90020;

// SRB_IO_CONTROL codes of the SCSI miniport's SMART interface ("SCSIDISK").
inline constexpr ULONG IOCTL_SCSI_MINIPORT_IDENTIFY = 0x1B0501;
// These values go into SRB_IO_CONTROL::ControlCode, inside the buffer of an IOCTL_SCSI_MINIPORT
// request; they are not sent as device control codes themselves.
inline constexpr ULONG IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS = 0x1B0502;
inline constexpr ULONG IOCTL_SCSI_MINIPORT_RETURN_STATUS = 0x1B0506;
inline constexpr ULONG IOCTL_SCSI_MINIPORT_READ_SMART_LOG = 0x1B050B;
inline constexpr ULONG IOCTL_SCSI_MINIPORT_WRITE_SMART_LOG = 0x1B050C;

struct SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};

// The 8-byte alignment of LARGE_INTEGER adds 4 bytes of padding after Length, which makes the size
// 16 and not 12.
struct VERIFY_INFORMATION {
    LARGE_INTEGER StartingOffset;
    ULONG Length;
};

enum MEDIA_TYPE : ULONG { Unknown = 0, FixedMedia = 12 };

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
};

struct DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    // First byte of data of variable length, at offset 32. sizeof gives 40 because of tail
    // padding, so it is not the offset of this data.
    UCHAR Data[1];
};

struct GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
};

// The data and sense buffers are named by offsets from the start of this record, so they travel in
// the same request buffer.
struct SCSI_PASS_THROUGH {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    // The seven UCHARs end at offset 9, so three bytes of padding come before this member.
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // Starts at 24 in 64-bit builds, after 4 bytes of padding, and at 20 in 32-bit ones; the
    // members behind it shift accordingly.
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};
inline constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0;
// The direction is seen from the host: IN reads from the device.
inline constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;

struct ATA_PASS_THROUGH_EX {
    USHORT Length;
    USHORT AtaFlags;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR ReservedAsUchar;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG ReservedAsUlong;
    ULONG_PTR DataBufferOffset;
    // Holds the high-order register values of 48-bit commands; 28-bit commands need
    // CurrentTaskFile alone.
    UCHAR PreviousTaskFile[8];
    UCHAR CurrentTaskFile[8];
};
inline constexpr USHORT ATA_FLAGS_DATA_IN = 0x02;
inline constexpr USHORT ATA_FLAGS_DATA_OUT = 0x04;

#pragma pack(push, 1)
// The packed records have an alignment of 1 and no padding, so their sizes are plain sums:
// SENDCMDINPARAMS_HEADER is 4 + 8 + 1 + 3 + 16 = 32.
struct IDEREGS {
    UCHAR bFeaturesReg;
    UCHAR bSectorCountReg;
    UCHAR bSectorNumberReg;
    UCHAR bCylLowReg;
    UCHAR bCylHighReg;
    UCHAR bDriveHeadReg;
    UCHAR bCommandReg;
    UCHAR bReserved;
};

// The request of IOCTL_IDE_PASS_THROUGH: the registers, the data size and the data.
struct IDE_PASS_THROUGH_HEADER {
    IDEREGS IdeReg;
    ULONG DataBufferSize;
};

struct SENDCMDINPARAMS_HEADER {
    ULONG cBufferSize;
    IDEREGS irDriveRegs;
    UCHAR bDriveNumber;
    UCHAR bReserved[3];
    ULONG dwReserved[4];
};

struct DRIVERSTATUS {
    UCHAR bDriverError;
    UCHAR bIDEError;
    UCHAR bReserved[2];
    ULONG dwReserved[2];
};

// Fixed part only: the drive's data follows at offset 16, and cBufferSize counts that data without
// this header.
struct SENDCMDOUTPARAMS_HEADER {
    ULONG cBufferSize;
    DRIVERSTATUS DriverStatus;
};
#pragma pack(pop)

inline constexpr UCHAR ATA_IDENTIFY = 0xEC;
inline constexpr UCHAR ATA_SMART = 0xB0;
// The SMART subcommands go into the features register while the command register holds ATA_SMART.
inline constexpr UCHAR SMART_READ_ATTRIBUTES = 0xD0;
inline constexpr UCHAR SMART_READ_LOG = 0xD5;
inline constexpr UCHAR SMART_WRITE_LOG = 0xD6;
inline constexpr UCHAR SMART_RETURN_STATUS = 0xDA;
// SMART commands carry this pair in the cylinder low and high registers as a key.
inline constexpr UCHAR SMART_CYL_LOW = 0x4F;
inline constexpr UCHAR SMART_CYL_HI = 0xC2;

// Each offset counts bytes from the start of the enclosing MOUNTMGR_MOUNT_POINTS, not from this
// entry, and each length is in bytes.
struct MOUNTMGR_MOUNT_POINT {
    ULONG SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT Reserved1;
    ULONG UniqueIdOffset;
    USHORT UniqueIdLength;
    USHORT Reserved2;
    ULONG DeviceNameOffset;
    USHORT DeviceNameLength;
    USHORT Reserved3;
};

// The array really has NumberOfMountPoints entries, with the names and ids behind them: three
// entries take 8 + 3 * 24 = 80 bytes before the first name can start.
struct MOUNTMGR_MOUNT_POINTS {
    ULONG Size;
    ULONG NumberOfMountPoints;
    MOUNTMGR_MOUNT_POINT MountPoints[1];
};

static_assert(sizeof(SCSI_ADDRESS) == 8);
static_assert(sizeof(VERIFY_INFORMATION) == 16);
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(DISK_GEOMETRY_EX) == 40);
static_assert(sizeof(IDEREGS) == 8 && sizeof(IDE_PASS_THROUGH_HEADER) == 12);
static_assert(sizeof(SENDCMDINPARAMS_HEADER) == 32 && sizeof(SENDCMDOUTPARAMS_HEADER) == 16);
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(SCSI_PASS_THROUGH) == 56 && offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24 &&
              offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32 && offsetof(SCSI_PASS_THROUGH, Cdb) == 36);
static_assert(sizeof(ATA_PASS_THROUGH_EX) == 48 && offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile) == 40);
#else
static_assert(sizeof(SCSI_PASS_THROUGH) == 44 && offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 20 &&
              offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 24 && offsetof(SCSI_PASS_THROUGH, Cdb) == 28);
static_assert(sizeof(ATA_PASS_THROUGH_EX) == 40 && offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile) == 32);
#endif
