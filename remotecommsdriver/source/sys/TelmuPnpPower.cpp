// TELMUDRV's Plug and Play and power: the filter's PnP state, the work item that reads the disk's
// state after each start, the completion routines of start, capabilities, usage and power.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

namespace {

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

struct WorkContext {
    IO_WORKITEM* Item;
    DEVICE_OBJECT* Filter;
    DEVICE_OBJECT* Lower;
};

void telmu_start_worker(DEVICE_OBJECT* device, void* parameter);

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
