// The disk class driver's model of an eSATA disk: the FDO above the port with its geometry, length,
// layout, device number and property updates; what it does not answer goes down to the port.
#include "simulator/kernel/DiskStackDevices.h"

#include <algorithm>

namespace nsh::simulator::kernelhost {

std::vector<uint8_t> EsataDiskStack::layout(bool extended) const
{
    // A drive layout header and one entry per partition; the filter only needs the answer.
    size_t entry = extended ? 144 : 32;
    size_t volumes = 0;
    {
        std::lock_guard guard(m_volumeLock);
        volumes = m_volumes.size();
    }
    std::vector<uint8_t> data((extended ? 48 : 8) + entry * std::max<size_t>(volumes, 1), 0);
    auto count = static_cast<uint32_t>(volumes);
    copyBytes(data.data() + (extended ? 4 : 0), &count, 4);
    return data;
}

NTSTATUS EsataDiskStack::diskRequest(DEVICE_OBJECT* device, IRP* irp)
{
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    // A request of the machine's own path that the filters let through: the machine's disk
    // layer answers it, as it answers a disk without filters. Once the machine's disk has taken
    // its new properties (after a repartition) the partitions are read again, so that the
    // driver's volumes are those programs see.
    UCHAR major = location->MajorFunction;
    if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_READ || major == IRP_MJ_WRITE)
        if (Passage passage = passageOf(location->FileObject)) {
            const bool update = major == IRP_MJ_DEVICE_CONTROL
                && location->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_UPDATE_PROPERTIES;
            NTSTATUS status = passage(irp);
            if (update && NT_SUCCESS(status))
                rereadLayout();
            return status;
        }
    auto passDown = [&] {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(m_pdo, irp);
    };
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
        return complete(irp, m_diskRemoved || m_removed ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP:
        if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            NTSTATUS status = passDown();
            removeDisk();
            return status;
        }
        if (m_diskRemoved)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        return passDown();
    case IRP_MJ_POWER:
        if (m_diskRemoved)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        return passDown();
    case IRP_MJ_DEVICE_CONTROL:
        break;
    default:
        if (m_diskRemoved)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        return passDown();
    }
    if (m_diskRemoved || m_removed)
        return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    (void)device;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    auto answer = [&](const void* data, size_t size) {
        if (out < size)
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        copyBytes(buffer, data, size);
        return complete(irp, STATUS_SUCCESS, size);
    };
    DISK_GEOMETRY geometry{};
    geometry.MediaType = FixedMedia;
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = 512;
    geometry.Cylinders.QuadPart = static_cast<LONGLONG>(m_config.length / (255ull * 63 * 512));
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        if (m_switches.geometryFails)
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        return answer(&geometry, sizeof geometry);
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        if (m_switches.geometryFails)
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        DISK_GEOMETRY_EX ex{};
        ex.Geometry = geometry;
        ex.DiskSize.QuadPart = static_cast<LONGLONG>(m_config.length);
        return answer(&ex, sizeof ex);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        if (m_switches.lengthFails)
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        GET_LENGTH_INFORMATION length{};
        length.Length.QuadPart = static_cast<LONGLONG>(m_config.length);
        return answer(&length, sizeof length);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
        if (m_switches.layoutFails)
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        std::vector<uint8_t> data = layout(code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
        size_t size = std::min<size_t>(data.size(), out);
        if (size < (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX ? 48u : 8u))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        copyBytes(buffer, data.data(), size);
        return complete(irp, STATUS_SUCCESS, size);
    }
    case IOCTL_DISK_UPDATE_PROPERTIES:
        ++m_switches.updateProperties;
        if (m_switches.updatePropertiesFails)
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        {
            // The partitions are read again: a dismounted volume that no handle keeps locked is
            // mounted again, and the disk takes the machine's layout.
            std::lock_guard guard(m_volumeLock);
            for (auto& volume : m_volumes)
                if (volume.dismounted && !volume.lockedBy)
                    volume.dismounted = false;
        }
        rereadLayout();
        return complete(irp, STATUS_SUCCESS);
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_MEDIA_REMOVAL:
        return complete(irp, STATUS_SUCCESS);
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        uint32_t number[3] = {FILE_DEVICE_DISK, m_config.diskNumber, 0xFFFFFFFF};
        return answer(number, sizeof number);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        uint8_t info[144] = {};
        uint64_t length = m_config.length;
        copyBytes(info + 16, &length, 8);
        return answer(info, sizeof info);
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
        uint32_t header[2] = {1, 8};
        return answer(header, sizeof header);
    }
    default:
        return passDown();
    }
}

} // namespace nsh::simulator::kernelhost
