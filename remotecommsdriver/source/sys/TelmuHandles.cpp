// TELMUDRV's per-handle open and close: a handle names one disk by its physical device object's
// name, and holds the filter, the exchange device and the disk until its close.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

#include <cstring>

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
