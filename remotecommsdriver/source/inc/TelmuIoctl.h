// The control interface of the TELMUDRV eSATA filter driver as user-mode programs see it: the
// device names, the control codes, the access-method tags, the disk state words and the records
// that the requests carry. Every record keeps its Windows layout on both architectures (no pointers,
// 64-bit members at their Windows offsets); the static asserts at the end hold that.
#pragma once

#include <cstddef>
#include <cstdint>

// Device names. A program opens kTelmuUserPath followed by the disk's physical device object name
// ("\\.\TELMUDRV\Device\0000002c"); the path alone gives a handle without a disk.
#define TELMU_DEVICE_NAME L"\\Device\\TELMUDRV"
#define TELMU_LINK_NAME L"\\DosDevices\\Global\\TELMUDRV"
#define TELMU_USER_PATH L"\\\\.\\TELMUDRV"

// The filter driver's service name on 64-bit and 32-bit systems.
#define TELMU_SERVICE_NAME_X64 L"TELMUDRV_x64"
#define TELMU_SERVICE_NAME_X32 L"TELMUDRV_x32"

// Control codes: device type 0x22, METHOD_BUFFERED, FILE_ANY_ACCESS, 0x220000 + 4 x function.
constexpr uint32_t telmuControlCode(uint32_t function) { return 0x220000u + 4u * function; }

inline constexpr uint32_t IOCTL_TELMU_VERSION = 0x220000;
inline constexpr uint32_t IOCTL_TELMU_RELOAD_PARAMETERS = 0x220004;
inline constexpr uint32_t IOCTL_TELMU_DISK_COUNTS = 0x220008;
inline constexpr uint32_t IOCTL_TELMU_METHOD = 0x22000C;
inline constexpr uint32_t IOCTL_TELMU_DEDUCE = 0x220010;
inline constexpr uint32_t IOCTL_TELMU_VERIFY = 0x220014;
inline constexpr uint32_t IOCTL_TELMU_SETUP = 0x220018;
inline constexpr uint32_t IOCTL_TELMU_COMMAND = 0x220040;
inline constexpr uint32_t IOCTL_TELMU_DISK_STATE = 0x220044;
inline constexpr uint32_t IOCTL_TELMU_DISK_VOLUMES = 0x220048;
inline constexpr uint32_t TELMU_DISK_MOUNT = 0x22004C;
inline constexpr uint32_t IOCTL_TELMU_DISK_DEAUTH = 0x220050;
inline constexpr uint32_t IOCTL_TELMU_DISK_UPLOAD = 0x220054;
inline constexpr uint32_t IOCTL_TELMU_DRIVER_COUNTERS = 0x220058;
inline constexpr uint32_t IOCTL_TELMU_DISK_INFO = 0x22005C;
inline constexpr uint32_t TELMU_DISK_REBOOT = 0x220060;

// Access-method tags and transfer states: three ASCII letters in a little-endian u32 ("BM1" is
// 'B' | 'M' << 8 | '1' << 16).
using TelmuMethodTag = uint32_t;

constexpr TelmuMethodTag telmuTag(char a, char b, char c)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16;
}

inline constexpr TelmuMethodTag TELMU_METHOD_BM1 = telmuTag('B', 'M', '1');
inline constexpr TelmuMethodTag TELMU_METHOD_APT = telmuTag('A', 'P', 'T');
inline constexpr TelmuMethodTag TELMU_METHOD_IPT = telmuTag('I', 'P', 'T');
inline constexpr TelmuMethodTag TELMU_METHOD_SDV = telmuTag('S', 'D', 'V');
inline constexpr TelmuMethodTag TELMU_METHOD_SRW = telmuTag('S', 'R', 'W');
inline constexpr TelmuMethodTag TELMU_METHOD_FPT = telmuTag('F', 'P', 'T');
inline constexpr TelmuMethodTag TELMU_METHOD_UPT = telmuTag('U', 'P', 'T');
inline constexpr TelmuMethodTag TELMU_METHOD_OFF = telmuTag('O', 'F', 'F');
// The control device's own tag and transfer state.
inline constexpr TelmuMethodTag TELMU_METHOD_CTL = telmuTag('C', 'T', 'L');

// Transfer states: R_V methods need the knock before the chip listens, NON methods do not.
inline constexpr TelmuMethodTag TELMU_TRANSFER_R_V = telmuTag('R', '_', 'V');
inline constexpr TelmuMethodTag TELMU_TRANSFER_NON = telmuTag('N', 'O', 'N');
inline constexpr TelmuMethodTag TELMU_TRANSFER_OFF = TELMU_METHOD_OFF;
inline constexpr TelmuMethodTag TELMU_TRANSFER_CTL = TELMU_METHOD_CTL;

// The transfer state of a method tag; a tag that names no method gives OFF.
constexpr TelmuMethodTag telmuTransferState(TelmuMethodTag method)
{
    switch (method) {
    case TELMU_METHOD_BM1:
    case TELMU_METHOD_APT:
    case TELMU_METHOD_IPT:
    case TELMU_METHOD_SDV:
    case TELMU_METHOD_SRW:
        return TELMU_TRANSFER_R_V;
    case TELMU_METHOD_FPT:
    case TELMU_METHOD_UPT:
        return TELMU_TRANSFER_NON;
    case TELMU_METHOD_CTL:
        return TELMU_TRANSFER_CTL;
    default:
        return TELMU_TRANSFER_OFF;
    }
}

// True for the tags IOCTL_TELMU_METHOD accepts.
constexpr bool telmuIsMethod(TelmuMethodTag method)
{
    return method == TELMU_METHOD_OFF || telmuTransferState(method) == TELMU_TRANSFER_R_V ||
           telmuTransferState(method) == TELMU_TRANSFER_NON;
}

// The disk state word (TelmuDiskStateWord).
using TelmuDiskStateWord = uint32_t;
inline constexpr TelmuDiskStateWord TELMU_STATE_UNKNOWN = 0;     // "Unknown"
inline constexpr TelmuDiskStateWord TELMU_STATE_NORMAL = 1;      // "Normal"
inline constexpr TelmuDiskStateWord TELMU_STATE_UNAUTH = 2;      // "Un-auth"
inline constexpr TelmuDiskStateWord TELMU_STATE_AUTH = 3;        // "Auth"
inline constexpr TelmuDiskStateWord TELMU_STATE_MOUNTING = 4;    // "Mounting"
inline constexpr TelmuDiskStateWord TELMU_STATE_MOUNTED = 5;     // "Mounted"
inline constexpr TelmuDiskStateWord TELMU_STATE_DISMOUNTING = 6; // "Dismounting"
inline constexpr TelmuDiskStateWord TELMU_STATE_DISMOUNTED = 7;  // "Dismounted"

// The chip's own commands (cmd, idx of TelmuCommand).
inline constexpr uint8_t TELMU_CMD_CHIP = 0x30;
inline constexpr uint8_t TELMU_IDX_STATE_QUERY = 0x41;
inline constexpr uint8_t TELMU_IDX_DEAUTHORISE = 0x20;

// The chip's answer status bytes (sts) with a meaning to the driver.
inline constexpr uint8_t TELMU_STS_DONE = 0x00;
inline constexpr uint8_t TELMU_STS_BUSY = 0x0A;
inline constexpr uint8_t TELMU_STS_REDO_8 = 0x08;
inline constexpr uint8_t TELMU_STS_REDO_9 = 0x09;
inline constexpr uint8_t TELMU_STS_REDO_B = 0x0B;
inline constexpr uint8_t TELMU_STS_REDO_C = 0x0C;

// IOCTL_TELMU_COMMAND limits: 4 command bytes and a payload of at most 496 bytes.
inline constexpr uint32_t TELMU_COMMAND_HEAD = 4;
inline constexpr uint32_t TELMU_MAX_PAYLOAD = 496;
inline constexpr uint32_t TELMU_MAX_COMMAND = TELMU_COMMAND_HEAD + TELMU_MAX_PAYLOAD;

// Bounds of IOCTL_TELMU_SETUP: the retry count and the time-out in force are at most these.
inline constexpr uint32_t TELMU_DEFAULT_RETRIES = 10;
inline constexpr uint32_t TELMU_MAX_RETRIES = 100;
inline constexpr uint32_t TELMU_MAX_TIMEOUT = 600; // seconds

// IOCTL_TELMU_VERSION answers this many bytes: "V1.25.0000.0000 (R) Built " + date and time + NUL.
inline constexpr uint32_t TELMU_VERSION_LENGTH = 47;

// Head of every IOCTL_TELMU_COMMAND input and output and of the IOCTL_TELMU_DEDUCE output; the
// payload follows at byte 4.
struct TelmuCommand {
    uint8_t cmd;
    uint8_t sts;
    uint8_t idx;
    uint8_t val;
};

// IOCTL_TELMU_SETUP input and output (the output holds the values in force).
struct TelmuSetup {
    uint32_t timeoutSeconds; // 0: the driver's TimeoutXFR; at most TELMU_MAX_TIMEOUT
    uint32_t retryCount;     // 0: 10; at most TELMU_MAX_RETRIES
};

// IOCTL_TELMU_METHOD input (the filter's tag only with 8 bytes) and output (previous tags).
struct TelmuMethodRequest {
    TelmuMethodTag handleMethod;
    TelmuMethodTag filterMethod;
};

// IOCTL_TELMU_DISK_INFO output.
struct TelmuDiskInfo {
    uint64_t diskSize;
    TelmuMethodTag method;
    TelmuDiskStateWord state;
};

// IOCTL_TELMU_DISK_STATE output: the state word and the first 8 payload bytes of the chip's answer
// to its state query.
struct TelmuDiskState {
    TelmuDiskStateWord state;
    uint32_t zero;
    uint8_t answer[8];
};

// IOCTL_TELMU_DRIVER_COUNTERS output.
struct TelmuDriverCounters {
    uint32_t filterDevices;
    uint32_t restarts;
};

// IOCTL_TELMU_DISK_COUNTS output: the header, one record per device, then the names (ANSI, each
// NUL-terminated, offsets from the start of the output).
inline constexpr uint32_t TELMU_COUNTS_BYTES_PER_DEVICE = 64;
inline constexpr uint32_t TELMU_COUNTS_MAX_DEVICES = 16;

struct TelmuDiskCountsHeader {
    uint32_t bytesPerDevice; // 64
    uint32_t recordSize;     // 32
    uint32_t records;
    char built[20]; // "Sep 28 2009 09:55:27", no terminator
};

struct TelmuDiskRecord {
    uint32_t nameOffset; // 0: the name did not fit
    uint32_t pnpState;
    uint64_t diskSize;
    TelmuMethodTag method;
    char methodCode[2]; // "28", "32", "48" or "__"
    uint16_t state;
    uint8_t lun;
    uint8_t targetId;
    uint8_t pathId;
    uint8_t portNumber;
    uint32_t zero;
};

// IOCTL_TELMU_DISK_VOLUMES, _DEAUTH and _UPLOAD output (at least 360 bytes): the header, the
// entries from byte 36, the UTF-16 strings packed from the end of the buffer downward.
inline constexpr uint32_t TELMU_VOLUME_LIST_MIN = 360;
inline constexpr uint32_t TELMU_VOLUME_LIST_MAX_ENTRIES = 15;

#pragma pack(push, 4)
struct TelmuVolumeListHeader {
    uint32_t listSize;  // 360
    uint32_t entrySize; // 20
    uint64_t diskSize;
    TelmuMethodTag method;
    char methodCode[2];
    uint16_t zero;
    TelmuDiskStateWord state; // after DEAUTH and UPLOAD: the state at the end of the request
    uint32_t diskNameOffset;  // "\Device\Harddisk%u"
    uint32_t entries;
};
#pragma pack(pop)

struct TelmuVolumeEntry {
    uint32_t letterOffset;     // "E:", 0 = none
    uint32_t uniqueNameOffset; // the GUID volume name without "\??\", 0 = none
    uint32_t deviceNameOffset; // the target of "\Device\HarddiskN\PartitionP"
    uint16_t deviceNameLength; // bytes, without terminator
    uint16_t zero;
    int32_t status; // NTSTATUS of the mount point query, or of the open, lock or dismount
};

static_assert(sizeof(TelmuCommand) == 4);
static_assert(sizeof(TelmuSetup) == 8);
static_assert(sizeof(TelmuMethodRequest) == 8);
static_assert(sizeof(TelmuDiskInfo) == 16 && offsetof(TelmuDiskInfo, method) == 8 &&
              offsetof(TelmuDiskInfo, state) == 12);
static_assert(sizeof(TelmuDiskState) == 16 && offsetof(TelmuDiskState, answer) == 8);
static_assert(sizeof(TelmuDriverCounters) == 8);
static_assert(sizeof(TelmuDiskCountsHeader) == 32 && offsetof(TelmuDiskCountsHeader, built) == 12);
static_assert(sizeof(TelmuDiskRecord) == 32 && offsetof(TelmuDiskRecord, diskSize) == 8 &&
              offsetof(TelmuDiskRecord, method) == 16 && offsetof(TelmuDiskRecord, methodCode) == 20 &&
              offsetof(TelmuDiskRecord, state) == 22 && offsetof(TelmuDiskRecord, lun) == 24 &&
              offsetof(TelmuDiskRecord, portNumber) == 27);
static_assert(sizeof(TelmuVolumeListHeader) == 36 && offsetof(TelmuVolumeListHeader, diskSize) == 8 &&
              offsetof(TelmuVolumeListHeader, method) == 16 &&
              offsetof(TelmuVolumeListHeader, methodCode) == 20 &&
              offsetof(TelmuVolumeListHeader, state) == 24 &&
              offsetof(TelmuVolumeListHeader, diskNameOffset) == 28 &&
              offsetof(TelmuVolumeListHeader, entries) == 32);
static_assert(sizeof(TelmuVolumeEntry) == 20 && offsetof(TelmuVolumeEntry, deviceNameLength) == 12 &&
              offsetof(TelmuVolumeEntry, status) == 16);
static_assert(TELMU_METHOD_BM1 == 0x314D42 && TELMU_METHOD_OFF == 0x46464F);
