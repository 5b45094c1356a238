// TELMUDRV's synchronous requests to the disk below it: device-control and read/write requests
// waited for with a time-out, and the disk's defaults (address, size, mailbox) read through them.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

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
