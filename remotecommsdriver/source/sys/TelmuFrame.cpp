// TELMUDRV's frame: loading and its parameters, the filter devices and the control device, the
// requests it passes down untouched, the path of its own control device, unloading. The per-handle
// open and close are in TelmuHandles.cpp, Plug and Play and power in TelmuPnpPower.cpp, the
// synchronous requests to the disk in TelmuLowerRequests.cpp.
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

// The ANSI copy of a UTF-16 name (names of devices are ASCII); at most size - 1 characters.
void narrow(const WCHAR* text, ULONG characters, char* out, ULONG size)
{
    ULONG i = 0;
    for (; i < characters && i + 1 < size && text[i]; ++i)
        out[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    out[i] = 0;
}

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
