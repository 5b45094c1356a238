// The volume manager's model of an eSATA disk's volumes: opening, lock and dismount, the lock
// that ends with its handle's cleanup, and the mount of a dismounted volume that nothing keeps
// locked; inside the running machine each of them is also done on the machine's own volume of the
// partition.
#include "simulator/kernel/DiskStackDevices.h"

namespace nsh::simulator::kernelhost {

// The file system mounts a volume only where it can read it: the partition's information is asked
// of the top of the disk's stack, where the filters judge it as they judge any reader's request (a
// disk that is not authenticated, or that another handle owns, refuses it).
void EsataDiskStack::mountAgain(Volume& volume)
{
    {
        std::lock_guard guard(m_volumeLock);
        if (!volume.dismounted || volume.lockedBy || !volume.device)
            return;
    }
    if (m_diskRemoved || !m_fdo)
        return;
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(m_fdo);
    uint8_t information[144] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_PARTITION_INFO_EX, top, nullptr, 0, information, sizeof information, 0,
                                             &event, &iosb);
    NTSTATUS status = irp ? IoCallDriver(top, irp) : STATUS_INSUFFICIENT_RESOURCES;
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status))
        return;
    std::lock_guard guard(m_volumeLock);
    if (!volume.lockedBy)
        volume.dismounted = false;
}

void EsataDiskStack::mountDismounted()
{
    std::vector<Volume*> dismounted;
    {
        std::lock_guard guard(m_volumeLock);
        for (auto& volume : m_volumes)
            if (volume.dismounted && !volume.lockedBy)
                dismounted.push_back(&volume);
    }
    for (Volume* volume : dismounted)
        mountAgain(*volume);
}

NTSTATUS EsataDiskStack::volumeRequest(DEVICE_OBJECT* device, IRP* irp)
{
    Volume* volume = volumeOf(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const MachineVolumes& machine = m_config.machineVolumes;
    // The machine's handle on its own volume that this open keeps (0: none).
    auto machineHandle = [&] {
        std::lock_guard guard(m_passageLock);
        auto it = m_machineVolumeHandles.find(location->FileObject);
        return it == m_machineVolumeHandles.end() ? uint64_t{0} : it->second;
    };
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE: {
        if (!volume || m_diskRemoved)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        mountAgain(*volume);
        // The machine's volume of the partition is opened with it, so that what the driver does
        // to this volume is done where programs see it.
        if (machine.open && location->FileObject)
            if (uint64_t handle = machine.open(volume->config.number)) {
                std::lock_guard guard(m_passageLock);
                m_machineVolumeHandles[location->FileObject] = handle;
            }
        return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLEANUP: {
        bool lockEnded = false;
        if (volume) {
            std::lock_guard guard(m_volumeLock);
            lockEnded = location->FileObject && volume->lockedBy == location->FileObject;
            if (lockEnded)
                volume->lockedBy = nullptr;
        }
        uint64_t handle = 0;
        {
            std::lock_guard guard(m_passageLock);
            auto it = m_machineVolumeHandles.find(location->FileObject);
            if (it != m_machineVolumeHandles.end()) {
                handle = it->second;
                m_machineVolumeHandles.erase(it);
            }
        }
        // Closing the machine's handle ends its lock there too.
        if (handle && machine.close)
            machine.close(handle);
        // A volume the lock's holder dismounted is the file system's again once the lock ends: a
        // lock refused by another of the disk's volumes leaves this one usable, while a drive that
        // the holder de-authorised or took for itself keeps it away until it is mounted.
        if (lockEnded)
            mountAgain(*volume);
        return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE:
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
        if (!volume)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        ULONG code = location->Parameters.FileSystemControl.FsControlCode;
        if (code != FSCTL_LOCK_VOLUME && code != FSCTL_DISMOUNT_VOLUME)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        {
            std::lock_guard guard(m_volumeLock);
            if (code == FSCTL_LOCK_VOLUME && (volume->config.lockFails || !location->FileObject))
                return complete(irp, STATUS_ACCESS_DENIED);
            if (code == FSCTL_DISMOUNT_VOLUME && volume->config.dismountFails)
                return complete(irp, STATUS_UNSUCCESSFUL);
        }
        // The machine's volume first (outside the volume lock: the machine may take time): a
        // program that holds it open, or locked, keeps the lock from the driver as well.
        if (uint64_t handle = machineHandle(); handle && machine.control && !machine.control(handle, code))
            return complete(irp, code == FSCTL_LOCK_VOLUME ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL);
        std::lock_guard guard(m_volumeLock);
        if (code == FSCTL_LOCK_VOLUME) {
            // The lock is one open's: another's, also one racing this past the machine's volume,
            // is refused.
            if (volume->lockedBy && volume->lockedBy != location->FileObject)
                return complete(irp, STATUS_ACCESS_DENIED);
            volume->lockedBy = location->FileObject;
        } else {
            volume->dismounted = true;
        }
        return complete(irp, STATUS_SUCCESS);
    }
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace nsh::simulator::kernelhost
