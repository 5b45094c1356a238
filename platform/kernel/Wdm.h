// The part of the WDM kernel interface that the filter driver calls, as a user-space stand-in:
// types, status codes, objects, IRPs, dispatcher objects, work items, pool, registry and port I/O.
// Names and layouts follow the kernel's own where the driver touches them; what stands behind the
// calls is platform/kernel's model (see Kernel.h for the host side). Plain declarations only, so
// the driver also compiles for i386.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using BOOLEAN = uint8_t;
using CCHAR = int8_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using ACCESS_MASK = uint32_t;
using KPROCESSOR_MODE = int8_t;

// Tests the sign only, so informational codes pass too: STATUS_TIMEOUT (0x102) and STATUS_PENDING
// (0x103) count as success. Code that must tell a timed-out wait from a satisfied one has to
// compare with STATUS_SUCCESS.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
// The top two bits are the severity: 0x80000005 >> 30 is 2, a warning, and 0xC0000001 >> 30 is 3,
// an error. Both are negative, so NT_SUCCESS rejects warnings as well.
#define NT_WARNING(s) ((static_cast<uint32_t>(s) >> 30) == 2)
#define NT_ERROR(s) ((static_cast<uint32_t>(s) >> 30) == 3)

// Turns the usual unsigned spelling of a status into the signed type; 0xC000000D becomes negative,
// which is what NT_SUCCESS relies on.
inline constexpr NTSTATUS nts(uint32_t v) { return static_cast<NTSTATUS>(v); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = nts(0x80000005);
inline constexpr NTSTATUS STATUS_DEVICE_OFF_LINE = nts(0x80000010);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = nts(0x80000011);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = nts(0x8000001A);
// The answer of a SMART request through the miniport was shorter than its header and data.
inline constexpr NTSTATUS STATUS_SHORT_SMART_ANSWER = nts(0x80000022);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = nts(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = nts(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = nts(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = nts(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = nts(0xC0000010);
inline constexpr NTSTATUS STATUS_NONEXISTENT_SECTOR = nts(0xC0000015);
// In WDM a completion routine returns this to stop the completion of an IRP and keep hold of it;
// whoever does so must complete or free the IRP later.
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = nts(0xC0000016);
inline constexpr NTSTATUS STATUS_NO_MEMORY = nts(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = nts(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = nts(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = nts(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = nts(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = nts(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = nts(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = nts(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = nts(0xC0000043);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = nts(0xC0000056);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = nts(0xC0000061);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = nts(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = nts(0xC000009C);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = nts(0xC000009D);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = nts(0xC00000B5);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = nts(0xC00000BB);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = nts(0xC00000C0);
inline constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = nts(0xC00000E8);
inline constexpr NTSTATUS STATUS_CANCELLED = nts(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = nts(0xC0000184);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = nts(0xC0000185);
inline constexpr NTSTATUS STATUS_DEVICE_PROTOCOL_ERROR = nts(0xC0000186);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = nts(0xC0000206);
inline constexpr NTSTATUS STATUS_DECRYPTION_FAILED = nts(0xC000028B);

inline constexpr KPROCESSOR_MODE KernelMode = 0;
inline constexpr KPROCESSOR_MODE UserMode = 1;

// 8-byte aligned on both architectures, as on Windows (i386 Linux aligns 64-bit members to 4).
union alignas(8) LARGE_INTEGER {
    // On a little-endian machine LowPart lies over the low half of QuadPart: 0x100000002 reads as
    // HighPart 1 and LowPart 2.
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

struct LUID {
    ULONG LowPart;
    LONG HighPart;
};
// SeSinglePrivilegeCheck compares this with LUID::LowPart and does not look at HighPart.
inline constexpr ULONG SE_LOAD_DRIVER_PRIVILEGE = 10;

// Lengths are in bytes, so "ABC" has Length 6 and Length / 2 gives the characters. Code must not
// count on a terminator unless the string's source provides one.
struct UNICODE_STRING {
    USHORT Length;        // bytes, without terminator
    USHORT MaximumLength; // bytes
    WCHAR* Buffer;
};

// Lengths are bytes here too, but with one byte per char they equal the character count.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    char* Buffer;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

// By Windows convention the list is a ring through its head, and an empty head points to itself in
// both directions.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

// Dispatcher objects. Every wait goes through the kernel model's one clock, so time-outs run on
// a test's clock when one is set.
struct DISPATCHER_HEADER {
    UCHAR Type; // 0 notification event, 1 synchronisation event, 2 mutex
    // For an event, 1 means signalled and 0 not. For a mutex, 1 means free and 0 held, so a held
    // mutex looks like an unsignalled event.
    LONG SignalState;
};

// Header must stay the first member: a wait receives a bare pointer and reads it as a
// DISPATCHER_HEADER to learn the type.
struct KEVENT {
    DISPATCHER_HEADER Header;
};

// As with KEVENT, Header comes first. Only after Type has been read as 2 does the wait treat the
// pointer as a KMUTEX and touch the members behind the header.
struct KMUTEX {
    DISPATCHER_HEADER Header;
    void* OwnerThread; // the kernel model's thread token of the owner
    // Number of waits the owner has yet to release; the mutex becomes free when it drops to 0.
    ULONG Recursion;
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };

enum KWAIT_REASON { Executive = 0 };

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT;
struct MDL;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT*, IRP*);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT*, DEVICE_OBJECT*);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT*);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT*, IRP*, void*);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT*, IRP*);
using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT*, void*);

// Major codes index DRIVER_OBJECT::MajorFunction.
inline constexpr int IRP_MJ_CREATE = 0x00;
inline constexpr int IRP_MJ_CLOSE = 0x02;
inline constexpr int IRP_MJ_READ = 0x03;
inline constexpr int IRP_MJ_WRITE = 0x04;
inline constexpr int IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr int IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
inline constexpr int IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr int IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
// An alias, not a code of its own: SCSI requests and internal device controls arrive in the same
// dispatch slot, so a handler has to tell them apart by other fields.
inline constexpr int IRP_MJ_SCSI = IRP_MJ_INTERNAL_DEVICE_CONTROL;
inline constexpr int IRP_MJ_SHUTDOWN = 0x10;
inline constexpr int IRP_MJ_CLEANUP = 0x12;
inline constexpr int IRP_MJ_POWER = 0x16;
inline constexpr int IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr int IRP_MJ_PNP = 0x1B;
// The highest valid index, not a count: the dispatch table has 0x1B + 1 = 28 slots, and a loop
// over it must include this value.
inline constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Minor codes have a meaning only together with their major code. These belong to IRP_MJ_PNP.
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Minor codes of IRP_MJ_POWER, which reuse the PnP numbers: 0x02 is IRP_MN_SET_POWER here but
// IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP.
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

inline constexpr UCHAR IRP_MN_SCSI_CLASS = 0x01;

// Stack location control flags.
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
// The three invoke bits say for which outcomes the completion routine in the same stack location
// is to run; IoSetCompletionRoutine sets them.
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

enum DEVICE_RELATION_TYPE { BusRelations, EjectionRelations, PowerRelations, RemovalRelations, TargetDeviceRelation };

// Objects is the first of Count pointers. In a 64-bit build the record with one pointer takes 16
// bytes, so three pointers need 16 + 2 * 8 = 32.
struct DEVICE_RELATIONS {
    ULONG Count;
    DEVICE_OBJECT* Objects[1];
};

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
enum DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3 };
// PowerSystemSleeping3 is set to 4 explicitly because plain counting would give 3, which is
// another state on Windows.
enum SYSTEM_POWER_STATE { PowerSystemUnspecified = 0, PowerSystemWorking, PowerSystemSleeping1, PowerSystemSleeping3 = 4 };
// The value does not tell which member is meant: 1 is both PowerSystemWorking and PowerDeviceD0.
// Read it only along with the POWER_STATE_TYPE that comes with it.
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Removable : 1;
    ULONG EjectSupported : 1;
    ULONG SurpriseRemovalOK : 1;
    // Fills the bit fields up to 32 bits (1 + 1 + 1 + 29), so the flags take exactly one ULONG.
    ULONG Reserved : 29;
};

enum DEVICE_USAGE_NOTIFICATION_TYPE { DeviceUsageTypeUndefined, DeviceUsageTypePaging, DeviceUsageTypeHibernation, DeviceUsageTypeDumpFile };

struct SCSI_REQUEST_BLOCK;

// One driver's share of an IRP. An IRP has a row of these, and each driver reads its own location
// and fills in the next lower one for the driver below.
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The arms share the same memory, so MajorFunction, and for PnP also MinorFunction, must be
    // checked before one is read. Read.Length, for instance, overlays
    // DeviceIoControl.OutputBufferLength.
    union {
        struct {
            void* SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            void* Type3InputBuffer;
        } DeviceIoControl;
        // Laid out like DeviceIoControl, with the control code in the same place.
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            void* Type3InputBuffer;
        } FileSystemControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct {
            BOOLEAN InPath;
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            ULONG ShutdownType;
        } Power;
        struct {
            SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        // Four plain pointers, for requests without an arm of their own.
        struct {
            void* Argument1;
            void* Argument2;
            void* Argument3;
            void* Argument4;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    FILE_OBJECT* FileObject;
    // Run when the driver below has finished, which is why IoSetCompletionRoutine writes it into
    // the next location and not into the caller's own.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    void* Context;
};

// A memory descriptor list: here only the buffer it describes.
struct MDL {
    MDL* Next;
    void* MappedSystemVa;
    ULONG ByteCount;
    USHORT MdlFlags;
};
// A bit of MDL::MdlFlags.
inline constexpr USHORT MDL_PAGES_LOCKED = 0x0002;

struct IRP {
    MDL* MdlAddress;
    ULONG Flags;
    // A union: an IRP uses either the master pointer or the system buffer.
    union {
        IRP* MasterIrp;
        void* SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // By WDM rule a completion routine that lets completion go on looks at this and, if it is set,
    // calls IoMarkIrpPending to pass the pending state upwards.
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    // Goes with Tail.Overlay.CurrentStackLocation: the two must move together, as they do in
    // IoSkipCurrentIrpStackLocation.
    CCHAR CurrentLocation;
    // Set when cancellation is asked for. A driver that queues the IRP should check this after it
    // has set a cancel routine, as the request may have come earlier.
    BOOLEAN Cancel;
    PDRIVER_CANCEL CancelRoutine;
    void* UserBuffer;
    // The status block and the event belong to the sender and must stay valid until the IRP is
    // complete; on a stack, that means waiting before the function returns.
    IO_STATUS_BLOCK* UserIosb;
    KEVENT* UserEvent;
    struct {
        struct {
            void* DriverContext[4];
            FILE_OBJECT* OriginalFileObject;
            IO_STACK_LOCATION* CurrentStackLocation;
        } Overlay;
    } Tail;
};

inline constexpr ULONG IRP_BUFFERED_IO = 0x10;
inline constexpr ULONG IRP_INPUT_OPERATION = 0x40;

// In WDM, DO_BUFFERED_IO and DO_DIRECT_IO decide how read and write data reach the driver, so a
// filter copies them from the device it attaches to.
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
// A WDM driver clears this bit itself on a device it creates in AddDevice, once the device is
// ready for requests.
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_POWER_INRUSH = 0x00004000;

// The same numbers form the upper half of the control codes: 0x70000 >> 16 is FILE_DEVICE_DISK,
// 0x2D1400 >> 16 is FILE_DEVICE_MASS_STORAGE and 0x4D004 >> 16 is FILE_DEVICE_CONTROLLER.
inline constexpr ULONG FILE_DEVICE_DISK = 0x07;
inline constexpr ULONG FILE_DEVICE_MASS_STORAGE = 0x2D;
inline constexpr ULONG FILE_DEVICE_VOLUME = 0x56;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr ULONG FILE_DEVICE_CONTROLLER = 0x04;
inline constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// A device belongs to two separate chains: NextDevice links the devices of one driver, while
// AttachedDevice and LowerDevice link the device stack, whose members usually have different
// drivers.
struct DEVICE_OBJECT {
    USHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* NextDevice;     // the driver's list of devices
    DEVICE_OBJECT* AttachedDevice; // the device attached above this one
    ULONG Flags;
    ULONG Characteristics;
    void* DeviceExtension;
    ULONG DeviceType;
    // Number of stack locations an IRP needs when sent to this device. A device attached above
    // another needs one more than the lower one, or an IRP runs out of locations on the way down.
    CCHAR StackSize;
    // Stand-in bookkeeping: the device this one is attached to, and the name it was created with.
    DEVICE_OBJECT* LowerDevice;
    // IoGetDeviceProperty copies this name with two bytes past Length, so a name that is set must
    // be followed by a terminator.
    UNICODE_STRING Name;
    BOOLEAN DeletePending;
    void* Security; // the model's record of who may open the device
};

struct DRIVER_EXTENSION {
    DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};

struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    DEVICE_OBJECT* DeviceObject; // first of the driver's devices
    ULONG Flags;
    DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    // One slot per major code, 0 to IRP_MJ_MAXIMUM_FUNCTION inclusive, hence the + 1.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct FILE_OBJECT {
    USHORT Type;
    USHORT Size;
    DEVICE_OBJECT* DeviceObject;
    // FsContext and FsContext2 are left to the driver that owns the open file, for its state per
    // open.
    void* FsContext;
    void* FsContext2;
    UNICODE_STRING FileName;
    ULONG Flags;
};

// Opaque to drivers: items come from IoAllocateWorkItem and go back through IoFreeWorkItem.
struct IO_WORKITEM;
// Accepted for the interface's sake; IoQueueWorkItem treats both kinds alike.
enum WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue };

// Counts requests in progress so that removal can wait for them. Drivers go through the remove
// lock calls and leave the members alone.
struct IO_REMOVE_LOCK {
    BOOLEAN Removed;
    LONG IoCount;
    KEVENT RemoveEvent;
};

// ExAllocatePoolWithTag ignores the type, so use of paged memory where it is not allowed does not
// show up here.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// The only property IoGetDeviceProperty answers; others get STATUS_INVALID_PARAMETER.
enum DEVICE_REGISTRY_PROPERTY { DevicePropertyPhysicalDeviceObjectName = 0x0E };
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
// IoOpenDeviceRegistryKey refuses this kind with STATUS_INVALID_PARAMETER and opens device keys
// only.
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;

// The low bits of an access mask depend on the kind of object: 0x0001 is KEY_QUERY_VALUE for a
// key, FILE_READ_DATA for a file and SYMBOLIC_LINK_QUERY for a link.
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
inline constexpr ULONG FILE_SHARE_READ = 1;
inline constexpr ULONG FILE_SHARE_WRITE = 2;
inline constexpr ULONG FILE_OPEN = 1;
// On Windows this option also needs SYNCHRONIZE in the requested access, or the open fails.
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

// Stores the pointers and copies nothing, so the name and the descriptor must outlive the use of
// the attributes. All members are assigned, so the record need not be zeroed first.
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, ULONG flags, HANDLE root, void* descriptor)
{
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = descriptor;
    attributes->SecurityQualityOfService = nullptr;
}

// RtlQueryRegistryValues: only direct queries of REG_DWORD values are modelled.
inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
// Tested as a bit of relativeTo. When it is set, the path argument carries a key handle cast to a
// string pointer.
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_DWORD = 4;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(const WCHAR*, ULONG, void*, ULONG, void*, void*);
// One row of an array that ends with a row whose QueryRoutine and Name are both null, so callers
// need an extra zeroed row.
struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    // Must contain RTL_QUERY_REGISTRY_DIRECT, or the query stops with STATUS_INVALID_PARAMETER.
    ULONG Flags;
    const WCHAR* Name;
    // For a direct query this is the target itself and receives 4 bytes.
    void* EntryContext;
    // REG_NONE makes the value optional: when it is missing, the target keeps what the caller put
    // there. With REG_DWORD, DefaultData supplies the value.
    ULONG DefaultType;
    void* DefaultData;
    ULONG DefaultLength;
};

struct RTL_OSVERSIONINFOW {
    // RtlGetVersion neither checks nor fills this member.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
};

// SCSI request block (the 64-bit layout's fields the driver and the port model use).
struct SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    // The outcome of the request as the port driver sees it, apart from ScsiStatus, which is the
    // status byte of the device.
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    // Number of bytes of Cdb in use, at most 16.
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    void* DataBuffer;
    void* SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    IRP* OriginalRequest;
    void* SrbExtension;
    ULONG QueueSortKey;
    UCHAR Cdb[16];
};
inline constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
inline constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
inline constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
inline constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
inline constexpr UCHAR SRB_STATUS_ERROR = 0x04;

// Header of a miniport control request; its data follows directly after these 28 bytes.
struct SRB_IO_CONTROL {
    ULONG HeaderLength;
    // Exactly 8 characters without a terminator; "SCSIDISK" fills it, so compare it by length and
    // not as a C string.
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    // Size of the data behind the header, whereas HeaderLength is the size of the header itself.
    ULONG Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// ---- Calls ------------------------------------------------------------------------------------

// Objects, names and links.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, BOOLEAN exclusive, DEVICE_OBJECT** device);
// As IoCreateDevice with a security descriptor in SDDL form ("D:P(A;;GA;;;SY)(A;;GA;;;BA)").
NTSTATUS IoCreateDeviceSecure(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, BOOLEAN exclusive, const WCHAR* sddl, const void* classGuid, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link);
// By the WDM contract the source goes on top of the whole stack, so the result is the device that
// was on top before, which may not be target. Requests are passed down to the returned device.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// detached.
void IoDetachDevice(DEVICE_OBJECT* lower);
// In WDM the returned device carries a reference that the caller must drop with
// ObDereferenceObject; the same holds for the next two calls.
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoGetLowerDeviceObject(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file);
// The reference is held on the file object: by the WDM contract the caller drops it through file,
// not through device.
NTSTATUS IoGetDeviceObjectPointer(UNICODE_STRING* name, ACCESS_MASK access, FILE_OBJECT** file, DEVICE_OBJECT** device);
// listSize is in bytes, not entries, and each device returned is referenced for the caller.
NTSTATUS IoEnumerateDeviceObjectList(DRIVER_OBJECT* driver, DEVICE_OBJECT** list, ULONG listSize, ULONG* actualCount);
// The driver object extension identified by id: allocated once, zeroed, freed with the driver.
NTSTATUS IoAllocateDriverObjectExtension(DRIVER_OBJECT* driver, void* id, ULONG size, void** extension);
void* IoGetDriverObjectExtension(DRIVER_OBJECT* driver, void* id);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, void* type, KPROCESSOR_MODE mode, void** object, void* info);

// IRPs.
IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(IRP* irp);
// In WDM the I/O manager frees this IRP on completion, so the caller must not pass it to IoFreeIrp
// after sending it.
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, void* input, ULONG inputLength, void* output, ULONG outputLength, BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* status);
IRP* IoBuildSynchronousFsdRequest(ULONG major, DEVICE_OBJECT* device, void* buffer, ULONG length, LARGE_INTEGER* offset, KEVENT* event, IO_STATUS_BLOCK* status);
// After this call the IRP no longer belongs to the caller and may already be freed, unless a
// completion routine held it back.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void IoCompleteRequest(IRP* irp, CCHAR priorityBoost);
BOOLEAN IoCancelIrp(IRP* irp);
// Returns the routine set before. A null result when clearing one means that cancellation has
// already taken it and the cancel routine will deal with the IRP.
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void PoStartNextPowerIrp(IRP* irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
void IoInvalidateDeviceRelations(DEVICE_OBJECT* device, DEVICE_RELATION_TYPE type);
inline constexpr CCHAR IO_NO_INCREMENT = 0;

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// The stack is used from high to low addresses, so the next driver's location is the one before.
// The last driver has none and must not call this.
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Steps back up by one so that the step down of the following IoCallDriver lands on the same
// location and the lower driver sees it unchanged. Do not set a completion routine afterwards: it
// would overwrite the one the driver above has placed in this location.
inline void IoSkipCurrentIrpStackLocation(IRP* irp)
{
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(IRP* irp)
{
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copy also took the completion routine of the driver above. Left in place, it would run
    // once for the lower location and again for this one.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel)
{
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Drops earlier control bits, so only the outcomes chosen in this call remain. If all three
    // flags are 0, the routine is stored but not selected for any outcome.
    next->Control = 0;
    if (onSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
// Marks the caller's own location, so it must come before IoSkipCurrentIrpStackLocation, which
// would redirect it to the location above. A dispatch routine that calls it has to return
// STATUS_PENDING.
inline void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Remove locks.
void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG tag, ULONG maxMinutes, ULONG highWater);
// Each success needs one IoReleaseRemoveLock with the same tag; after a failure there is nothing
// to release.
NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void* tag);
void IoReleaseRemoveLock(IO_REMOVE_LOCK* lock, void* tag);
// Also gives back the caller's own acquisition, so the remove handler must have acquired the lock
// first.
void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag);

// Dispatcher objects and time. Relative time-outs are negative, in 100-ns units.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
void KeInitializeMutex(KMUTEX* mutex, ULONG level);
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);
// A null timeout waits without limit, and one of 0 only polls. A time-out returns STATUS_TIMEOUT,
// which passes NT_SUCCESS.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);
void KeQuerySystemTime(LARGE_INTEGER* time);

// Interlocked operations.
LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* target, LONG value);
// The exchange took place exactly when the result equals comparand.
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);
void* InterlockedExchangePointer(void* volatile* target, void* value);
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand);

// Work items (run on the kernel model's worker thread).
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device);
void IoFreeWorkItem(IO_WORKITEM* item);
void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, void* context);

// Pool.
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t size, ULONG tag);
// Null is accepted and ignored, and the tag is not compared with that of the allocation.
void ExFreePoolWithTag(void* block, ULONG tag);

// Strings.
void RtlInitUnicodeString(UNICODE_STRING* string, const WCHAR* source);
void RtlInitAnsiString(ANSI_STRING* string, const char* source);
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive);

// Registry and device properties.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, RTL_QUERY_REGISTRY_TABLE* table, void* context, void* environment);
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, ULONG length, void* buffer, ULONG* resultLength);
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* device, ULONG keyType, ACCESS_MASK access, HANDLE* key);
NTSTATUS ZwClose(HANDLE handle);
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info);

// Handles of files, devices and symbolic links in kernel context.
NTSTATUS ZwCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status, LARGE_INTEGER* allocation, ULONG fileAttributes, ULONG share, ULONG disposition, ULONG options, void* ea, ULONG eaLength);
NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE event, void* apc, void* apcContext, IO_STATUS_BLOCK* status, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength);
NTSTATUS ZwFsControlFile(HANDLE handle, HANDLE event, void* apc, void* apcContext, IO_STATUS_BLOCK* status, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength);
NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, UNICODE_STRING* target, ULONG* returnedLength);
// The current process's drive letters (its device map); the model answers a bit mask.
NTSTATUS ZwQueryDeviceMap(ULONG* driveMap);

// Privileges of the thread that sent the current request.
BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode);

// Traces and the debugger.
ULONG DbgPrint(const char* format, ...);
// Only adds to a counter and returns, so the code after it keeps running.
void DbgBreakPoint();

// Port I/O.
UCHAR READ_PORT_UCHAR(UCHAR* port);
// The low 16 bits of the pointer are the port address. The write is recorded even if no UART owns
// the port.
void WRITE_PORT_UCHAR(UCHAR* port, UCHAR value);

// The entry a driver exports.
extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
