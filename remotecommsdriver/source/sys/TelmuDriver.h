// TELMUDRV's internal declarations: the three context records, the exchange block, and the
// routines the frame, the control requests, the exchange, the disk states and the UART share.
#pragma once

#include "platform/kernel/StorageTypes.h"
#include "platform/kernel/Wdm.h"
#include "remotecommsdriver/source/inc/TelmuIoctl.h"

// Packs four characters with the first in the lowest byte, so on a little-endian machine the tag
// lies in memory in its written order: T, L, M, O gives 0x4F4D4C54. The step through UCHAR keeps a
// character above 0x7F from sign-extending over its neighbours' bytes.
constexpr ULONG telmuPoolTag(char a, char b, char c, char d)
{
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | static_cast<ULONG>(static_cast<UCHAR>(b)) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(c)) << 16 | static_cast<ULONG>(static_cast<UCHAR>(d)) << 24;
}
inline constexpr ULONG TELMU_TAG_HANDLE = telmuPoolTag('T', 'L', 'M', 'O');
inline constexpr ULONG TELMU_TAG_SPLIT = telmuPoolTag('T', 'L', 'M', 'C');
inline constexpr ULONG TELMU_TAG_MOUNT = telmuPoolTag('T', 'L', 'M', 'M');
inline constexpr ULONG TELMU_TAG_DRIVER = telmuPoolTag('T', 'L', 'M', 'D');

// DebugFlags and BreakFlags bits.
inline constexpr ULONG TELMU_DEBUG_NO_ADD_DEVICE = 0x08000000;
inline constexpr ULONG TELMU_DEBUG_DELETE_CONTROL = 0x10000000;
inline constexpr ULONG TELMU_DEBUG_REMOVABLE = 0x20000000;
inline constexpr ULONG TELMU_DEBUG_READ_FAILED = 0x80000000;
inline constexpr ULONG TELMU_BREAK_ENTRY = 0x1;
// Read from the driver record's BreakFlags by telmu_read_reply, which then stops in the debugger
// when an answer fails its signature or length check.
inline constexpr ULONG TELMU_BREAK_DATA = 0x2;

// PnP states of a filter device.
inline constexpr ULONG TELMU_PNP_ADDED = 2;
inline constexpr ULONG TELMU_PNP_STARTED = 3;
inline constexpr ULONG TELMU_PNP_STOP_PENDING = 4;
inline constexpr ULONG TELMU_PNP_STOPPED = 5;
inline constexpr ULONG TELMU_PNP_REMOVE_PENDING = 6;
inline constexpr ULONG TELMU_PNP_SURPRISE_REMOVED = 7;
inline constexpr ULONG TELMU_PNP_REMOVED = 8;

// The mailbox values are byte offsets: the highest sector number of a 28-, 32- or 48-bit address
// times 512. For 28 bits that is 0xFFFFFFF * 0x200 = 0x1FFFFFFE00.
inline constexpr ULONGLONG TELMU_MAILBOX_28 = 0x1FFFFFFE00ull;
inline constexpr ULONGLONG TELMU_MAILBOX_32 = 0x1FFFFFFFE00ull;
inline constexpr ULONGLONG TELMU_MAILBOX_48 = 0x1FFFFFFFFFFFE00ull;

// Both the size of the exchange block and the factor that turns the sector numbers below into byte
// offsets.
inline constexpr ULONG TELMU_SECTOR = 512;
inline constexpr ULONG TELMU_NAME_MAX = 256;

// A record of variable length: the text runs on past its one-element array, so an allocation has
// to count the text as well as sizeof, and no member may follow ServiceKeyText.
struct TelmuDriverContext {
    ULONG DebugFlags;
    ULONG BreakFlags;
    ULONG TimeoutXFR;
    ULONG DbgPort;
    ULONG DbgBaud;
    ULONG DbgXtal;
    ULONG WindowsVersion;
    DEVICE_OBJECT* ControlDevice;
    DEVICE_OBJECT* MountManager;
    FILE_OBJECT* MountManagerFile;
    LONG FilterCount;
    LONG RestartCount;
    DRIVER_OBJECT* Driver;
    UNICODE_STRING ServiceKey;
    WCHAR ServiceKeyText[1]; // the copy of the path, NUL-terminated
};

// Filters and the control device share this record, and Lower tells them apart. NameText has to
// stay the last member, because the name continues past the end of the structure.
struct TelmuDeviceContext {
    ULONG DebugFlags;
    ULONG BreakFlags;
    ULONG TimeoutXFR;
    char* Name;
    DEVICE_OBJECT* Self;
    DEVICE_OBJECT* Pdo;
    DEVICE_OBJECT* Lower; // null marks the control device
    FILE_OBJECT* volatile Owner;
    ULONG PnpState;
    ULONG PreviousPnpState;
    ULONG PowerState;
    UCHAR Relock;
    TelmuMethodTag Method;
    TelmuMethodTag Transfer;
    ULONGLONG Mailbox;
    ULONGLONG DiskSize;
    char MethodCode[2];
    SCSI_ADDRESS ScsiAddress;
    TelmuDiskStateWord State;
    KMUTEX DiskLock;
    KEVENT FirstStart;
    LUID Privilege;
    IO_REMOVE_LOCK RemoveLock;
    char NameText[1]; // the ANSI name follows the record
};

// Has to hold the largest request built in it: a SCSI_PASS_THROUGH with 16 sense bytes and a
// 512-byte block, or an SRB_IO_CONTROL with TELMU_SMART_LENGTH bytes behind it. Check both sums
// before lowering it.
inline constexpr ULONG TELMU_WORK_AREA = 1024;

// Carries everything an exchange needs for one open disk. Work, Block and Srb are reused by each
// request, so two exchanges on one handle would overwrite each other unless the disk lock is held
// from the send to the end of the answer.
struct TelmuHandleContext {
    FILE_OBJECT* File;
    DEVICE_OBJECT* Pdo;      // base of the disk's stack, referenced
    DEVICE_OBJECT* Exchange; // below the filter, or the opened device; referenced
    DEVICE_OBJECT* Filter;   // referenced, or null
    DEVICE_OBJECT* Opened;   // top of the disk's stack
    FILE_OBJECT* OpenedFile; // the open of the disk that keeps Opened referenced
    // Goes into the pass-through and SRB structures as the limit for the lower driver. How long
    // the caller waits for the request is the separate timeout argument of the exchange routines.
    ULONG Timeout;
    // Bounds the attempts within a send or an answer step and also, up to four, the number of
    // whole exchanges in telmu_remote_command.
    ULONG Retries;
    KMUTEX* DiskLock;
    TelmuDiskStateWord* State;
    TelmuMethodTag Method;
    TelmuMethodTag Transfer;
    // Byte offset that BM1 writes its request to and reads its answer from. A write is refused
    // when DiskSize is zero or the offset lies below DiskSize.
    ULONGLONG Mailbox;
    ULONGLONG DiskSize;
    // Put into the block by BM1 alone; the other methods write fixed letters.
    char MethodCode[2];
    SCSI_ADDRESS ScsiAddress;
    KMUTEX OwnLock;
    TelmuDiskStateWord OwnState;
    UCHAR CommandBuffer[TELMU_MAX_COMMAND];
    // Structures placed behind a header here may be misaligned, which is why the exchange code
    // copies them in and out with memcpy instead of casting pointers.
    alignas(8) UCHAR Work[TELMU_WORK_AREA];
    // Keeps its contents between the send and the answer step. FPT and UPT depend on this, since
    // the answer step finds there either the command still to be issued or an answer already taken
    // from sense data.
    alignas(8) UCHAR Block[TELMU_SECTOR];
    SCSI_REQUEST_BLOCK Srb;
};

// Holds a disk's mutex (the filter's, or a handle's own) for a scope. Waits without limit.
class TelmuDiskLock {
public:
    explicit TelmuDiskLock(KMUTEX* lock) : m_lock(lock) { KeWaitForSingleObject(m_lock, Executive, KernelMode, 0, nullptr); }
    // A kernel mutex must be released by the thread that acquired it, so an instance has to be
    // destroyed on the thread that built it.
    ~TelmuDiskLock() { KeReleaseMutex(m_lock, 0); }
    // A copy would release the mutex a second time.
    TelmuDiskLock(const TelmuDiskLock&) = delete;
    TelmuDiskLock& operator=(const TelmuDiskLock&) = delete;

private:
    KMUTEX* m_lock;
};

// The exchange block's fields.
inline constexpr ULONG TELMU_BLOCK_SIGNATURE = 0;
inline constexpr ULONG TELMU_BLOCK_METHOD = 8;
inline constexpr ULONG TELMU_BLOCK_COMMAND = 10;
// The second of the command bytes at 10 to 13, so the status returns to the caller as part of the
// command head.
inline constexpr ULONG TELMU_BLOCK_STS = 11;
// A 16-bit count of the payload bytes alone, without the 16 bytes ahead of them.
inline constexpr ULONG TELMU_BLOCK_LENGTH = 14;
inline constexpr ULONG TELMU_BLOCK_PAYLOAD = 16;
// Eight characters with no terminating zero, so it has to be compared and copied by length, not
// with string functions.
inline constexpr char TELMU_SIGNATURE[8] = {'e', 'S', 'A', 'T', 'A', '-', 'A', 'A'};
// The compact answer of SDV inside the SMART attribute data.
inline constexpr ULONG TELMU_SDV_ANSWER = 386;
// The compact answer has 14 bytes ahead of its payload, which therefore starts at 386 + 14 = 400.
// With 111 bytes it ends at 510, leaving out byte 511, the checksum of the SMART data.
inline constexpr ULONG TELMU_SDV_MAX_PAYLOAD = 111;

// Miniport SMART buffers.
inline constexpr ULONG TELMU_SMART_LENGTH = 552;

// Sector numbers of the knocks and the verify-borne transfers.
inline constexpr ULONG TELMU_KNOCK_FIRST = 20;
inline constexpr ULONG TELMU_KNOCK_SECOND = 291;
inline constexpr ULONG TELMU_KNOCK_LAST = 21;
inline constexpr ULONG TELMU_BM1_ANSWER_SECTOR = 16;
inline constexpr ULONG TELMU_BM1_REQUEST_SECTOR = 17;
inline constexpr ULONG TELMU_SDV_START_SECTOR = 18;
inline constexpr ULONG TELMU_SDV_END_SECTOR = 19;
// Combined by OR with a byte of the block. The result runs from 256 to 511, so it can't be
// confused with the marker sectors 16 to 21.
inline constexpr ULONG TELMU_SDV_BYTE_SECTOR = 256;
// Three sectors. Verifies of neighbouring markers overlap, for example 20 to 22 and 21 to 23, so
// the starting sector is what tells them apart.
inline constexpr ULONG TELMU_VERIFY_LENGTH = 1536;

extern TelmuDriverContext* g_telmuDriver;

// Frame.
NTSTATUS telmu_read_parameters(TelmuDeviceContext* receiving, DRIVER_OBJECT* driver, const char* label);
NTSTATUS telmu_add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
NTSTATUS telmu_create(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_cleanup(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_close(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_pass_through(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_pnp(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_power(DEVICE_OBJECT* device, IRP* irp);
void telmu_unload(DRIVER_OBJECT* driver);
NTSTATUS telmu_disk_defaults(TelmuDeviceContext* context, DEVICE_OBJECT* device, ULONGLONG* size, ULONGLONG* mailbox, char* code, SCSI_ADDRESS* address, ULONG timeout, IO_STATUS_BLOCK* status);
NTSTATUS telmu_lower_ioctl(DEVICE_OBJECT* device, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength, const LARGE_INTEGER* timeout, IO_STATUS_BLOCK* status);
NTSTATUS telmu_lower_fsd(DEVICE_OBJECT* device, ULONG major, ULONG minor, void* buffer, ULONG length, ULONGLONG offset, IO_STATUS_BLOCK* status);
void telmu_delete_control_device(TelmuDriverContext* driver);
NTSTATUS telmu_complete(IRP* irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS telmu_pass_down(TelmuDeviceContext* context, IRP* irp);
// Opens the driver's own per-disk path for a filter's disk (kernel handle) or returns null.
HANDLE telmu_open_own_path(TelmuDeviceContext* filter);
LARGE_INTEGER telmu_relative_seconds(ULONG seconds);
bool telmu_is_filter(DEVICE_OBJECT* device);
DEVICE_OBJECT* telmu_work_filter(void* work);
void telmu_release_work(void* work);
TelmuDeviceContext* telmu_context(DEVICE_OBJECT* device);

// Control requests.
NTSTATUS telmu_ioctl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_read_write(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_check_request(const char* name, TelmuDeviceContext* control, KPROCESSOR_MODE mode, TelmuHandleContext* handle, ULONG inputLength, ULONG minimumInput, ULONG outputLength, ULONG minimumOutput);

// Exchange.
NTSTATUS telmu_knock(const char* label, DEVICE_OBJECT* exchange, ULONG sector, ULONG timeout, IO_STATUS_BLOCK* status);
// The buffer holds the request on entry and the answer on return.
NTSTATUS telmu_remote_command(TelmuDeviceContext* control, TelmuHandleContext* handle, DEVICE_OBJECT* exchange, DEVICE_OBJECT* pdo, IRP* request, UCHAR* buffer, ULONG requestLength, ULONG answerLength, ULONG timeout, IO_STATUS_BLOCK* status);
NTSTATUS telmu_send_request(TelmuDeviceContext* control, TelmuHandleContext* handle, DEVICE_OBJECT* exchange, ULONG attemptsLeft, const UCHAR* buffer, ULONG requestLength, ULONG timeout, IO_STATUS_BLOCK* status);
NTSTATUS telmu_read_reply(TelmuDeviceContext* control, TelmuHandleContext* handle, DEVICE_OBJECT* exchange, ULONG attemptsLeft, UCHAR* buffer, ULONG answerLength, ULONG timeout, IO_STATUS_BLOCK* status);
// With prepared null, the input is taken from buffer and the answer copied back to it. Otherwise
// the parameters must already lie in the handle's work area, where the answer also stays, and
// buffer is not touched.
NTSTATUS telmu_smart_miniport(TelmuHandleContext* handle, ULONG code, DEVICE_OBJECT* device, const UCHAR* prepared, UCHAR* buffer, ULONG inputLength, ULONG outputLength, ULONG timeout, IO_STATUS_BLOCK* status);

// Disk states.
NTSTATUS telmu_disk_state(TelmuDriverContext* driver, TelmuDeviceContext* control, TelmuHandleContext* handle, DEVICE_OBJECT* exchange, DEVICE_OBJECT* pdo, IRP* request, UCHAR* answer, ULONG answerLength, ULONG* answered);
NTSTATUS telmu_disk_mount(TelmuDriverContext* driver, TelmuDeviceContext* control, TelmuHandleContext* handle);
NTSTATUS telmu_find_volumes(TelmuDriverContext* driver, TelmuDeviceContext* control, TelmuHandleContext* handle, UCHAR* list, ULONG length);
NTSTATUS telmu_dismount_volumes(const char* label, TelmuDriverContext* driver, TelmuDeviceContext* control, TelmuHandleContext* handle, TelmuDeviceContext* filter, DEVICE_OBJECT* exchange, DEVICE_OBJECT* pdo, IRP* request, UCHAR* list, ULONG length, ULONG timeout, ULONG code);
DEVICE_OBJECT* telmu_volume_disk(TelmuDeviceContext* control, DEVICE_OBJECT* device);
void telmu_power_worker(DEVICE_OBJECT* device, void* context);
NTSTATUS telmu_filter_ioctl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS telmu_filter_read_write(DEVICE_OBJECT* device, IRP* irp);

// UART.
struct TelmuUart {
    UCHAR Enabled;
    ULONG_PTR Base;
    UCHAR Acr;
    ULONG Xtal;
    UCHAR FlowControl;
    UCHAR Is950;
};
bool UartInitialize(TelmuUart* uart, ULONG port, ULONG xtal, ULONG baud);
bool telmu_uart_set_baud(TelmuUart* uart, ULONG baud);
UCHAR telmu_uart_read_icr(TelmuUart* uart, UCHAR index);
bool telmu_uart_divisor(ULONG baud, ULONG xtal, ULONG* samples, ULONG* divisor, ULONG* prescaler);
extern TelmuUart g_telmuUart;

// Status names for traces.
const char* telmu_status_name(NTSTATUS status);
