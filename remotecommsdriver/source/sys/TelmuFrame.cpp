// TELMUDRV's frame: loading, parameters, the filter devices and the control device, the per-handle
// open and close, Plug and Play and power with their work items, synchronous requests to the disk,
// unloading.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

#include <cstring>

TelmuDriverContext* g_telmuDriver = nullptr;

namespace {

char g_extensionId;

const WCHAR kControlName[] = u"\\Device\\TELMUDRV";
const WCHAR kControlLink[] = u"\\DosDevices\\Global\\TELMUDRV";
const WCHAR kMountManager[] = u"\\Device\\MountPointManager";
// Only the LocalSystem account and the Administrators group may open the control device.
const WCHAR kControlSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

#define TELMU_BUILT __DATE__ " " __TIME__

void setPnpState(TelmuDeviceContext* context, ULONG state)
{
    context->PreviousPnpState = context->PnpState;
    context->PnpState = state;
}

void restorePnpState(TelmuDeviceContext* context) { context->PnpState = context->PreviousPnpState; }

bool workItemState(TelmuDeviceContext* context)
{
    ULONG state = context->PnpState;
    return state == TELMU_PNP_STARTED || state == TELMU_PNP_STOP_PENDING || state == TELMU_PNP_REMOVE_PENDING;
}

// The ANSI copy of a UTF-16 name (names of devices are ASCII); at most size - 1 characters.
void narrow(const WCHAR* text, ULONG characters, char* out, ULONG size)
{
    ULONG i = 0;
    for (; i < characters && i + 1 < size && text[i]; ++i)
        out[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    out[i] = 0;
}

struct WorkContext {
    IO_WORKITEM* Item;
    DEVICE_OBJECT* Filter;
    DEVICE_OBJECT* Lower;
};

void telmu_start_worker(DEVICE_OBJECT* device, void* parameter);

} // namespace

TelmuDeviceContext* telmu_context(DEVICE_OBJECT* device) { return static_cast<TelmuDeviceContext*>(device->DeviceExtension); }

bool telmu_is_filter(DEVICE_OBJECT* device)
{
    return g_telmuDriver && device->DriverObject == g_telmuDriver->Driver && device != g_telmuDriver->ControlDevice &&
           telmu_context(device)->Transfer != TELMU_TRANSFER_CTL;
}

LARGE_INTEGER telmu_relative_seconds(ULONG seconds)
{
    LARGE_INTEGER time;
    time.QuadPart = -static_cast<LONGLONG>(seconds) * 10000000;
    return time;
}

NTSTATUS telmu_complete(IRP* irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS telmu_pass_down(TelmuDeviceContext* context, IRP* irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->Lower, irp);
}

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath)
{
    DbgPrint("****** DRIVER ENTRY ******\n");
    ULONG size = static_cast<ULONG>(sizeof(TelmuDriverContext) + registryPath->Length + sizeof(WCHAR));
    void* extension = nullptr;
    NTSTATUS status = IoAllocateDriverObjectExtension(driver, &g_extensionId, size, &extension);
    if (!NT_SUCCESS(status))
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* dc = static_cast<TelmuDriverContext*>(extension);
    std::memset(dc, 0, size);
    dc->Driver = driver;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    RtlGetVersion(&version);
    dc->WindowsVersion = ((version.dwMajorVersion << 8) | version.dwMinorVersion) << 16;
    std::memcpy(dc->ServiceKeyText, registryPath->Buffer, registryPath->Length);
    dc->ServiceKeyText[registryPath->Length / sizeof(WCHAR)] = 0;
    dc->ServiceKey.Buffer = dc->ServiceKeyText;
    dc->ServiceKey.Length = registryPath->Length;
    dc->ServiceKey.MaximumLength = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
    g_telmuDriver = dc;

    TelmuDeviceContext parameters{};
    telmu_read_parameters(&parameters, driver, "\nDriverEntry V1.25.0000.0000 (R) Built " TELMU_BUILT);

    if (dc->DbgPort != 0) {
        DbgPrint("UartInitialize(%p, 0x%x, %d, %d, %d)", static_cast<void*>(&g_telmuUart), dc->DbgPort, dc->DbgXtal, dc->DbgBaud, 0);
        UartInitialize(&g_telmuUart, dc->DbgPort, dc->DbgXtal, dc->DbgBaud);
    }
    if (dc->BreakFlags & TELMU_BREAK_ENTRY) {
        DbgPrint("Initial Break\n");
        DbgBreakPoint();
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kControlName);
    char ansi[32];
    narrow(kControlName, 32, ansi, sizeof ansi);
    ULONG nameBytes = static_cast<ULONG>(std::strlen(ansi) + 1);
    DEVICE_OBJECT* control = nullptr;
    status = IoCreateDeviceSecure(driver, sizeof(TelmuDeviceContext) + nameBytes, &name, FILE_DEVICE_UNKNOWN, 0, 0, kControlSddl, nullptr, &control);
    if (!NT_SUCCESS(status)) {
        g_telmuDriver = nullptr;
        return status;
    }
    control->Flags |= DO_BUFFERED_IO;
    TelmuDeviceContext* cc = telmu_context(control);
    cc->DebugFlags = dc->DebugFlags;
    cc->BreakFlags = dc->BreakFlags;
    cc->TimeoutXFR = dc->TimeoutXFR;
    cc->Self = control;
    std::memcpy(cc->NameText, ansi, nameBytes);
    cc->Name = cc->NameText;
    cc->Method = TELMU_METHOD_CTL;
    cc->Transfer = TELMU_TRANSFER_CTL;
    cc->MethodCode[0] = cc->MethodCode[1] = '_';
    cc->Mailbox = TELMU_MAILBOX_48;
    cc->Privilege.LowPart = SE_LOAD_DRIVER_PRIVILEGE;
    cc->Privilege.HighPart = 0;
    dc->ControlDevice = control;

    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kControlLink);
    status = IoCreateSymbolicLink(&link, &name);
    if (status == STATUS_OBJECT_NAME_COLLISION)
        status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        dc->ControlDevice = nullptr;
        IoDeleteDevice(control);
        g_telmuDriver = nullptr;
        return status;
    }

    UNICODE_STRING manager;
    RtlInitUnicodeString(&manager, kMountManager);
    status = IoGetDeviceObjectPointer(&manager, FILE_ALL_ACCESS, &dc->MountManagerFile, &dc->MountManager);
    if (!NT_SUCCESS(status)) {
        // The control device may go: nothing is attached yet.
        cc->DebugFlags |= TELMU_DEBUG_DELETE_CONTROL;
        telmu_delete_control_device(dc);
        g_telmuDriver = nullptr;
        return status;
    }

    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        driver->MajorFunction[i] = telmu_pass_through;
    driver->MajorFunction[IRP_MJ_CREATE] = telmu_create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = telmu_cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = telmu_close;
    driver->MajorFunction[IRP_MJ_READ] = telmu_read_write;
    driver->MajorFunction[IRP_MJ_WRITE] = telmu_read_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = telmu_ioctl;
    driver->MajorFunction[IRP_MJ_POWER] = telmu_power;
    driver->MajorFunction[IRP_MJ_PNP] = telmu_pnp;
    driver->DriverUnload = telmu_unload;
    if (!(cc->DebugFlags & TELMU_DEBUG_NO_ADD_DEVICE))
        driver->DriverExtension->AddDevice = telmu_add_device;
    return STATUS_SUCCESS;
}

NTSTATUS telmu_read_parameters(TelmuDeviceContext* receiving, DRIVER_OBJECT* driver, const char* label)
{
    TelmuDriverContext* dc = g_telmuDriver;
    dc->DebugFlags = receiving->DebugFlags;
    dc->BreakFlags = receiving->BreakFlags;
    dc->TimeoutXFR = receiving->TimeoutXFR;
    ULONG values[6] = {dc->DebugFlags, dc->BreakFlags, dc->TimeoutXFR, dc->DbgPort, dc->DbgBaud, dc->DbgXtal};
    ULONG defaults[6];
    std::memcpy(defaults, values, sizeof values);
    static const WCHAR* const kNames[6] = {u"DebugFlags", u"BreakFlags", u"TimeoutXFR", u"DbgPort", u"DbgBaud", u"DbgXtal"};
    RTL_QUERY_REGISTRY_TABLE table[7] = {};
    for (int i = 0; i < 6; ++i)
        table[i] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, kNames[i], &values[i], REG_DWORD, &defaults[i], sizeof(ULONG)};
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, dc->ServiceKeyText, table, nullptr, nullptr);
    if (NT_SUCCESS(status)) {
        dc->DebugFlags = values[0];
        dc->BreakFlags = values[1];
        dc->TimeoutXFR = values[2];
        dc->DbgPort = values[3];
        dc->DbgBaud = values[4];
        dc->DbgXtal = values[5];
    }
    receiving->DebugFlags = dc->DebugFlags;
    if (!NT_SUCCESS(status)) {
        receiving->DebugFlags |= TELMU_DEBUG_READ_FAILED;
        DbgPrint("%s  RtlQueryRegistryValues() Failed, Error %08X%s\n", label, static_cast<ULONG>(status), telmu_status_name(status));
    }
    if (dc->TimeoutXFR == 0) {
        DbgPrint("%s  Debug %08X  Break %08X  XFR %i (%i)\n", label, dc->DebugFlags, dc->BreakFlags, 0, 10);
        dc->TimeoutXFR = 10;
    } else {
        DbgPrint("%s  Debug %08X  Break %08X  XFR %i\n", label, dc->DebugFlags, dc->BreakFlags, static_cast<int>(dc->TimeoutXFR));
    }
    for (DEVICE_OBJECT* device = driver->DeviceObject; device; device = device->NextDevice) {
        TelmuDeviceContext* context = telmu_context(device);
        context->DebugFlags = dc->DebugFlags;
        context->BreakFlags = dc->BreakFlags;
        context->TimeoutXFR = dc->TimeoutXFR;
    }
    receiving->TimeoutXFR = dc->TimeoutXFR;
    receiving->BreakFlags = dc->BreakFlags;
    return status;
}

NTSTATUS telmu_add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo)
{
    TelmuDriverContext* dc = g_telmuDriver;
    if (!dc || !dc->ControlDevice)
        return STATUS_NOT_IMPLEMENTED;
    TelmuDeviceContext* cc = telmu_context(dc->ControlDevice);
    if (cc->DebugFlags == 0)
        telmu_read_parameters(cc, driver, "telmu_add_device");

    WCHAR name[TELMU_NAME_MAX / sizeof(WCHAR)] = {};
    ULONG nameLength = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof(name) - sizeof(WCHAR), name, &nameLength);
    if (!NT_SUCCESS(status))
        return STATUS_NOT_IMPLEMENTED;
    char ansi[TELMU_NAME_MAX / sizeof(WCHAR) + 1];
    narrow(name, nameLength / sizeof(WCHAR), ansi, sizeof ansi);
    ULONG ansiBytes = static_cast<ULONG>(std::strlen(ansi) + 1);

    DEVICE_OBJECT* filter = nullptr;
    status = IoCreateDevice(driver, sizeof(TelmuDeviceContext) + ansiBytes, nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, 0, &filter);
    if (!NT_SUCCESS(status)) {
        telmu_delete_control_device(dc);
        return status;
    }
    TelmuDeviceContext* fc = telmu_context(filter);
    fc->DebugFlags = dc->DebugFlags;
    fc->BreakFlags = dc->BreakFlags;
    fc->TimeoutXFR = dc->TimeoutXFR;
    fc->Self = filter;
    std::memcpy(fc->NameText, ansi, ansiBytes);
    fc->Name = fc->NameText;
    fc->Method = TELMU_METHOD_OFF;
    fc->MethodCode[0] = fc->MethodCode[1] = '_';
    fc->PowerState = PowerDeviceD0;
    fc->Mailbox = TELMU_MAILBOX_48;

    HANDLE key = nullptr;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_QUERY_VALUE, &key))) {
        ULONG method = fc->Method;
        ULONG fallback = fc->Method;
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, u"TELMU_METHOD", &method, REG_DWORD, &fallback, sizeof(ULONG)};
        if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<const WCHAR*>(key), table, nullptr, nullptr)))
            fc->Method = method;
        ZwClose(key);
    }
    fc->Transfer = telmuTransferState(fc->Method);
    if (fc->Transfer == TELMU_TRANSFER_CTL)
        fc->Transfer = TELMU_TRANSFER_OFF;

    DEVICE_OBJECT* lower = IoAttachDeviceToDeviceStack(filter, pdo);
    if (!lower) {
        IoDeleteDevice(filter);
        telmu_delete_control_device(dc);
        return STATUS_UNSUCCESSFUL;
    }
    fc->Lower = lower;
    fc->Pdo = pdo;
    filter->Flags |= lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_INRUSH);
    filter->DeviceType = lower->DeviceType;
    filter->Characteristics = lower->Characteristics;
    fc->PnpState = TELMU_PNP_ADDED;
    fc->PreviousPnpState = TELMU_PNP_ADDED;
    fc->State = TELMU_STATE_UNKNOWN;
    fc->Relock = 0;
    KeInitializeMutex(&fc->DiskLock, 0);
    KeInitializeEvent(&fc->FirstStart, SynchronizationEvent, 0);
    IoInitializeRemoveLock(&fc->RemoveLock, TELMU_TAG_HANDLE, 0, 0);
    InterlockedIncrement(&dc->FilterCount);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

namespace {

// A disk may be named only by its physical device object's name: "\Device\" and one component.
bool isDeviceName(const UNICODE_STRING& name)
{
    static const WCHAR kPrefix[] = u"\\Device\\";
    const ULONG prefix = 8;
    ULONG characters = name.Length / sizeof(WCHAR);
    if (characters <= prefix)
        return false;
    for (ULONG i = 0; i < prefix; ++i) {
        WCHAR a = name.Buffer[i], b = kPrefix[i];
        if ((a >= u'A' && a <= u'Z' ? a + 32 : a) != (b >= u'A' && b <= u'Z' ? b + 32 : b))
            return false;
    }
    for (ULONG i = prefix; i < characters; ++i)
        if (name.Buffer[i] == u'\\' || name.Buffer[i] == 0)
            return false;
    return true;
}

bool sameName(DEVICE_OBJECT* base, const UNICODE_STRING& name)
{
    WCHAR text[TELMU_NAME_MAX / sizeof(WCHAR)] = {};
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(base, DevicePropertyPhysicalDeviceObjectName, sizeof(text) - sizeof(WCHAR), text, &length)))
        return false;
    UNICODE_STRING own;
    own.Buffer = text;
    own.Length = static_cast<USHORT>(length >= sizeof(WCHAR) ? length - sizeof(WCHAR) : 0);
    own.MaximumLength = static_cast<USHORT>(sizeof(text));
    return RtlEqualUnicodeString(&own, &name, 1) != 0;
}

void releaseHandle(TelmuHandleContext* hc)
{
    if (hc->Filter)
        ObDereferenceObject(hc->Filter);
    if (hc->Exchange)
        ObDereferenceObject(hc->Exchange);
    if (hc->Pdo)
        ObDereferenceObject(hc->Pdo);
    if (hc->OpenedFile)
        ObDereferenceObject(hc->OpenedFile);
    ExFreePoolWithTag(hc, TELMU_TAG_HANDLE);
}

} // namespace

NTSTATUS telmu_create(DEVICE_OBJECT* device, IRP* irp)
{
    if (telmu_is_filter(device)) {
        TelmuDeviceContext* fc = telmu_context(device);
        if (fc->PnpState == TELMU_PNP_REMOVED)
            return telmu_complete(irp, STATUS_DELETE_PENDING, 0);
        return telmu_pass_down(fc, irp);
    }
    TelmuDeviceContext* cc = telmu_context(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    FILE_OBJECT* file = location->FileObject;
    if (!file || file->FileName.Length == 0)
        return telmu_complete(irp, STATUS_SUCCESS, 0);
    // Only a disk's physical device object is opened on the caller's behalf, never another object.
    if (!isDeviceName(file->FileName))
        return telmu_complete(irp, STATUS_INVALID_PARAMETER, 0);

    FILE_OBJECT* openedFile = nullptr;
    DEVICE_OBJECT* opened = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&file->FileName, FILE_ALL_ACCESS, &openedFile, &opened);
    if (!NT_SUCCESS(status))
        return telmu_complete(irp, status, 0);
    DEVICE_OBJECT* base = IoGetDeviceAttachmentBaseRef(opened);
    if (base->DeviceType != FILE_DEVICE_DISK || !sameName(base, file->FileName)) {
        ObDereferenceObject(base);
        ObDereferenceObject(openedFile);
        return telmu_complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    auto* hc = static_cast<TelmuHandleContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TelmuHandleContext), TELMU_TAG_HANDLE));
    if (!hc) {
        ObDereferenceObject(base);
        ObDereferenceObject(openedFile);
        return telmu_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    std::memset(hc, 0, sizeof(*hc));
    hc->File = file;
    hc->Pdo = base;
    hc->Opened = opened;
    hc->OpenedFile = openedFile;
    KeInitializeMutex(&hc->OwnLock, 0);
    hc->OwnState = TELMU_STATE_UNKNOWN;
    hc->DiskLock = &hc->OwnLock;
    hc->State = &hc->OwnState;
    hc->Method = TELMU_METHOD_OFF;
    hc->Transfer = TELMU_TRANSFER_OFF;
    hc->MethodCode[0] = '4';
    hc->MethodCode[1] = '8';
    hc->Mailbox = TELMU_MAILBOX_48;
    hc->Timeout = cc->TimeoutXFR;
    hc->Retries = TELMU_DEFAULT_RETRIES;

    IO_STATUS_BLOCK iosb{};
    DEVICE_OBJECT* walk = opened;
    ObReferenceObject(walk);
    while (walk) {
        if (telmu_is_filter(walk)) {
            TelmuDeviceContext* fc = telmu_context(walk);
            if (fc->PnpState >= TELMU_PNP_SURPRISE_REMOVED) {
                ObDereferenceObject(walk);
                releaseHandle(hc);
                return telmu_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
            }
            // The handle keeps the filter (its lock and state word) until it closes.
            hc->Filter = walk;
            hc->Exchange = fc->Lower;
            ObReferenceObject(fc->Lower);
            if (fc->DiskSize == 0)
                telmu_disk_defaults(fc, fc->Lower, &fc->DiskSize, &fc->Mailbox, fc->MethodCode, &fc->ScsiAddress, cc->TimeoutXFR, &iosb);
            hc->Method = fc->Method;
            hc->Transfer = fc->Transfer;
            hc->Mailbox = fc->Mailbox;
            hc->DiskSize = fc->DiskSize;
            hc->MethodCode[0] = fc->MethodCode[0];
            hc->MethodCode[1] = fc->MethodCode[1];
            hc->ScsiAddress = fc->ScsiAddress;
            hc->DiskLock = &fc->DiskLock;
            hc->State = &fc->State;
            break;
        }
        DEVICE_OBJECT* next = IoGetLowerDeviceObject(walk);
        ObDereferenceObject(walk);
        walk = next;
    }
    if (!hc->Filter) {
        hc->Exchange = opened;
        ObReferenceObject(opened);
        telmu_disk_defaults(nullptr, opened, &hc->DiskSize, &hc->Mailbox, hc->MethodCode, &hc->ScsiAddress, cc->TimeoutXFR, &iosb);
    }
    file->FsContext = hc;
    return telmu_complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS telmu_cleanup(DEVICE_OBJECT* device, IRP* irp)
{
    if (telmu_is_filter(device)) {
        TelmuDeviceContext* fc = telmu_context(device);
        if (fc->PnpState == TELMU_PNP_REMOVED)
            return telmu_complete(irp, STATUS_SUCCESS, 0);
        return telmu_pass_down(fc, irp);
    }
    return telmu_complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS telmu_close(DEVICE_OBJECT* device, IRP* irp)
{
    if (telmu_is_filter(device)) {
        TelmuDeviceContext* fc = telmu_context(device);
        if (fc->PnpState == TELMU_PNP_REMOVED)
            return telmu_complete(irp, STATUS_SUCCESS, 0);
        return telmu_pass_down(fc, irp);
    }
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file) {
        auto* hc = static_cast<TelmuHandleContext*>(InterlockedExchangePointer(&file->FsContext, nullptr));
        if (hc) {
            if (hc->Filter) {
                TelmuDeviceContext* fc = telmu_context(hc->Filter);
                InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&fc->Owner), nullptr, file);
            }
            releaseHandle(hc);
        }
    }
    return telmu_complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS telmu_pass_through(DEVICE_OBJECT* device, IRP* irp)
{
    if (telmu_is_filter(device)) {
        TelmuDeviceContext* fc = telmu_context(device);
        if (fc->PnpState == TELMU_PNP_REMOVED)
            return telmu_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
        return telmu_pass_down(fc, irp);
    }
    return telmu_complete(irp, STATUS_NOT_IMPLEMENTED, 0);
}

NTSTATUS telmu_disk_defaults(TelmuDeviceContext*, DEVICE_OBJECT* device, ULONGLONG* size, ULONGLONG* mailbox, char* code, SCSI_ADDRESS* address, ULONG timeout, IO_STATUS_BLOCK* status)
{
    LARGE_INTEGER wait = telmu_relative_seconds(timeout);
    SCSI_ADDRESS scsi{};
    if (NT_SUCCESS(telmu_lower_ioctl(device, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &scsi, sizeof scsi, &wait, status)))
        *address = scsi;
    DISK_GEOMETRY_EX geometryEx{};
    NTSTATUS result = telmu_lower_ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometryEx, sizeof geometryEx, &wait, status);
    ULONGLONG bytes = 0;
    if (NT_SUCCESS(result)) {
        bytes = static_cast<ULONGLONG>(geometryEx.DiskSize.QuadPart);
    } else {
        // The length query before the CHS product: a size rounded down to whole cylinders could
        // put the mailbox inside the disk.
        GET_LENGTH_INFORMATION length{};
        result = telmu_lower_ioctl(device, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &wait, status);
        if (NT_SUCCESS(result)) {
            bytes = static_cast<ULONGLONG>(length.Length.QuadPart);
        } else {
            DISK_GEOMETRY geometry{};
            result = telmu_lower_ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &wait, status);
            if (NT_SUCCESS(result))
                bytes = static_cast<ULONGLONG>(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder * geometry.SectorsPerTrack * geometry.BytesPerSector;
            else
                bytes = TELMU_MAILBOX_48;
        }
    }
    *size = bytes;
    if (bytes <= TELMU_MAILBOX_28) {
        code[0] = '2';
        code[1] = '8';
        *mailbox = TELMU_MAILBOX_28;
    } else if (bytes > TELMU_MAILBOX_32) {
        code[0] = '4';
        code[1] = '8';
        *mailbox = TELMU_MAILBOX_48;
    } else {
        code[0] = '3';
        code[1] = '2';
        *mailbox = TELMU_MAILBOX_32;
    }
    return result;
}

NTSTATUS telmu_lower_ioctl(DEVICE_OBJECT* device, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength, const LARGE_INTEGER* timeout, IO_STATUS_BLOCK* status)
{
    status->Status = STATUS_SUCCESS;
    status->Information = 0;
    if (!device)
        return status->Status = STATUS_DEVICE_OFF_LINE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK block{};
    IRP* irp = IoBuildDeviceIoControlRequest(code, device, input, inputLength, output, outputLength, 0, &event, &block);
    if (!irp)
        return status->Status = STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS result = IoCallDriver(device, irp);
    if (result == STATUS_PENDING) {
        LARGE_INTEGER limit{};
        if (timeout)
            limit = *timeout;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, 0, timeout ? &limit : nullptr) == STATUS_TIMEOUT) {
            DEVICE_OBJECT* base = IoGetDeviceAttachmentBaseRef(device);
            IoInvalidateDeviceRelations(base, BusRelations);
            ObDereferenceObject(base);
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
            status->Status = STATUS_IO_TIMEOUT;
            status->Information = 0;
            return STATUS_IO_TIMEOUT;
        }
    }
    *status = block;
    return block.Status;
}

NTSTATUS telmu_lower_fsd(DEVICE_OBJECT* device, ULONG major, ULONG minor, void* buffer, ULONG length, ULONGLONG offset, IO_STATUS_BLOCK* status)
{
    status->Status = STATUS_SUCCESS;
    status->Information = 0;
    if (!device)
        return status->Status = STATUS_DEVICE_OFF_LINE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK block{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    IRP* irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &block);
    if (!irp)
        return status->Status = STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->MinorFunction = static_cast<UCHAR>(minor);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
    *status = block;
    return block.Status;
}

HANDLE telmu_open_own_path(TelmuDeviceContext* filter)
{
    WCHAR path[TELMU_NAME_MAX] = {};
    ULONG n = 0;
    for (const WCHAR* p = kControlName; *p && n + 1 < TELMU_NAME_MAX; ++p)
        path[n++] = *p;
    for (const char* p = filter->Name; *p && n + 1 < TELMU_NAME_MAX; ++p)
        path[n++] = static_cast<WCHAR>(static_cast<UCHAR>(*p));
    path[n] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return NT_SUCCESS(status) ? handle : nullptr;
}

namespace {

NTSTATUS telmu_start_complete(DEVICE_OBJECT* device, IRP* irp, void*)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    TelmuDeviceContext* fc = telmu_context(device);
    bool queued = false;
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        setPnpState(fc, TELMU_PNP_STARTED);
        if (fc->Lower->Characteristics & FILE_REMOVABLE_MEDIA)
            device->Characteristics |= FILE_REMOVABLE_MEDIA;
        auto* work = static_cast<WorkContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkContext), TELMU_TAG_DRIVER));
        IO_WORKITEM* item = work ? IoAllocateWorkItem(device) : nullptr;
        if (item) {
            work->Item = item;
            work->Filter = device;
            work->Lower = fc->Lower;
            ObReferenceObject(device);
            ObReferenceObject(fc->Lower);
            IoQueueWorkItem(item, telmu_start_worker, DelayedWorkQueue, work);
            queued = true;
        } else if (work) {
            ExFreePoolWithTag(work, TELMU_TAG_DRIVER);
        }
        InterlockedIncrement(&g_telmuDriver->RestartCount);
    }
    // Requests waiting for the first start must not wait for a start that will not run.
    if (!queued)
        KeSetEvent(&fc->FirstStart, 0, 0);
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return STATUS_SUCCESS;
}

void telmu_start_worker(DEVICE_OBJECT*, void* parameter)
{
    auto* work = static_cast<WorkContext*>(parameter);
    TelmuDeviceContext* fc = telmu_context(work->Filter);
    TelmuDriverContext* dc = g_telmuDriver;
    bool held = NT_SUCCESS(IoAcquireRemoveLock(&fc->RemoveLock, work));
    if (held) {
        IO_STATUS_BLOCK iosb{};
        KeWaitForSingleObject(&fc->DiskLock, Executive, KernelMode, 0, nullptr);
        if (workItemState(fc))
            telmu_disk_defaults(fc, fc->Lower, &fc->DiskSize, &fc->Mailbox, fc->MethodCode, &fc->ScsiAddress, fc->TimeoutXFR, &iosb);
        for (int pass = 0; pass < 3 && workItemState(fc); ++pass) {
            if (pass > 0) {
                LARGE_INTEGER pause = telmu_relative_seconds(4);
                KeDelayExecutionThread(KernelMode, 0, &pause);
            }
            if (fc->Transfer == TELMU_TRANSFER_R_V)
                telmu_knock("WKR", fc->Lower, TELMU_KNOCK_LAST, fc->TimeoutXFR, &iosb);
        }
        if (workItemState(fc))
            telmu_disk_defaults(fc, fc->Lower, &fc->DiskSize, &fc->Mailbox, fc->MethodCode, &fc->ScsiAddress, fc->TimeoutXFR, &iosb);
        KeReleaseMutex(&fc->DiskLock, 0);
    }
    KeSetEvent(&fc->FirstStart, 0, 0);
    if (held && workItemState(fc)) {
        HANDLE handle = telmu_open_own_path(fc);
        if (handle) {
            UCHAR answer[32] = {};
            IO_STATUS_BLOCK iosb{};
            ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, IOCTL_TELMU_DISK_STATE, nullptr, 0, answer, sizeof answer);
            ZwClose(handle);
        }
    }
    if (held)
        IoReleaseRemoveLock(&fc->RemoveLock, work);
    (void)dc;
    IO_WORKITEM* item = work->Item;
    ObDereferenceObject(work->Lower);
    ObDereferenceObject(work->Filter);
    ExFreePoolWithTag(work, TELMU_TAG_DRIVER);
    IoFreeWorkItem(item);
}

NTSTATUS telmu_capabilities_complete(DEVICE_OBJECT* device, IRP* irp, void*)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    TelmuDeviceContext* fc = telmu_context(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (NT_SUCCESS(irp->IoStatus.Status) && (fc->DebugFlags & TELMU_DEBUG_REMOVABLE) && location->Parameters.DeviceCapabilities.Capabilities)
        location->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return STATUS_SUCCESS;
}

NTSTATUS telmu_usage_complete(DEVICE_OBJECT* device, IRP* irp, void*)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    TelmuDeviceContext* fc = telmu_context(device);
    if (!(fc->Lower->Flags & DO_POWER_PAGABLE))
        device->Flags &= ~DO_POWER_PAGABLE;
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return STATUS_SUCCESS;
}

NTSTATUS telmu_power_complete(DEVICE_OBJECT* device, IRP* irp, void*)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    TelmuDeviceContext* fc = telmu_context(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    if (location->Parameters.Power.Type == DevicePowerState) {
        ULONG state = location->Parameters.Power.State.DeviceState;
        if (state < fc->PowerState && state == PowerDeviceD0) {
            auto* work = static_cast<WorkContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkContext), TELMU_TAG_DRIVER));
            IO_WORKITEM* item = work ? IoAllocateWorkItem(device) : nullptr;
            if (item) {
                work->Item = item;
                work->Filter = device;
                work->Lower = fc->Lower;
                ObReferenceObject(device);
                ObReferenceObject(fc->Lower);
                IoQueueWorkItem(item, telmu_power_worker, DelayedWorkQueue, work);
            } else if (work) {
                ExFreePoolWithTag(work, TELMU_TAG_DRIVER);
            }
        }
        fc->PowerState = state;
    }
    PoStartNextPowerIrp(irp);
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return STATUS_SUCCESS;
}

} // namespace

// Work items queued by the frame: their filter, and the release of what they hold.
void telmu_release_work(void* parameter)
{
    auto* work = static_cast<WorkContext*>(parameter);
    IO_WORKITEM* item = work->Item;
    ObDereferenceObject(work->Lower);
    ObDereferenceObject(work->Filter);
    ExFreePoolWithTag(work, TELMU_TAG_DRIVER);
    IoFreeWorkItem(item);
}

DEVICE_OBJECT* telmu_work_filter(void* parameter) { return static_cast<WorkContext*>(parameter)->Filter; }

NTSTATUS telmu_pnp(DEVICE_OBJECT* device, IRP* irp)
{
    if (!telmu_is_filter(device))
        return telmu_complete(irp, STATUS_NOT_IMPLEMENTED, 0);
    TelmuDeviceContext* fc = telmu_context(device);
    TelmuDriverContext* dc = g_telmuDriver;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = IoAcquireRemoveLock(&fc->RemoveLock, irp);
    if (!NT_SUCCESS(status))
        return telmu_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, telmu_start_complete, nullptr, 1, 1, 1);
        return IoCallDriver(fc->Lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        setPnpState(fc, TELMU_PNP_REMOVE_PENDING);
        break;
    case IRP_MN_REMOVE_DEVICE: {
        // Requests in progress finish first; the handles keep the device object until they close.
        setPnpState(fc, TELMU_PNP_REMOVED);
        IoReleaseRemoveLockAndWait(&fc->RemoveLock, irp);
        DEVICE_OBJECT* lower = fc->Lower;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        if (InterlockedDecrement(&dc->FilterCount) == 0)
            telmu_delete_control_device(dc);
        return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (fc->PnpState == TELMU_PNP_REMOVE_PENDING)
            restorePnpState(fc);
        break;
    case IRP_MN_STOP_DEVICE:
        setPnpState(fc, TELMU_PNP_STOPPED);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        setPnpState(fc, TELMU_PNP_STOP_PENDING);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (fc->PnpState == TELMU_PNP_STOP_PENDING)
            restorePnpState(fc);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, telmu_capabilities_complete, nullptr, 1, 1, 1);
        return IoCallDriver(fc->Lower, irp);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        if (!device->AttachedDevice || (device->AttachedDevice->Flags & DO_POWER_PAGABLE))
            device->Flags |= DO_POWER_PAGABLE;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, telmu_usage_complete, nullptr, 1, 1, 1);
        return IoCallDriver(fc->Lower, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        setPnpState(fc, TELMU_PNP_SURPRISE_REMOVED);
        break;
    default:
        break;
    }
    status = telmu_pass_down(fc, irp);
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return status;
}

NTSTATUS telmu_power(DEVICE_OBJECT* device, IRP* irp)
{
    if (!telmu_is_filter(device)) {
        PoStartNextPowerIrp(irp);
        return telmu_complete(irp, STATUS_SUCCESS, 0);
    }
    TelmuDeviceContext* fc = telmu_context(device);
    if (!NT_SUCCESS(IoAcquireRemoveLock(&fc->RemoveLock, irp))) {
        PoStartNextPowerIrp(irp);
        return telmu_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    }
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_SET_POWER) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, telmu_power_complete, nullptr, 1, 1, 1);
        return PoCallDriver(fc->Lower, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = PoCallDriver(fc->Lower, irp);
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return status;
}

void telmu_delete_control_device(TelmuDriverContext* dc)
{
    if (!dc || dc->FilterCount > 0 || !dc->ControlDevice)
        return;
    if (!(telmu_context(dc->ControlDevice)->DebugFlags & TELMU_DEBUG_DELETE_CONTROL))
        return;
    if (dc->MountManagerFile)
        ObDereferenceObject(dc->MountManagerFile);
    dc->MountManagerFile = nullptr;
    dc->MountManager = nullptr;
    DEVICE_OBJECT* control = dc->ControlDevice;
    dc->ControlDevice = nullptr;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kControlLink);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(control);
}

void telmu_unload(DRIVER_OBJECT*)
{
    DbgPrint("****** DRIVER UNLOADING ******\n");
    TelmuDriverContext* dc = g_telmuDriver;
    // The driver goes only when no filter is left: then its control device goes with it.
    if (dc && dc->ControlDevice && dc->FilterCount == 0)
        telmu_context(dc->ControlDevice)->DebugFlags |= TELMU_DEBUG_DELETE_CONTROL;
    telmu_delete_control_device(dc);
    g_telmuDriver = nullptr;
}
