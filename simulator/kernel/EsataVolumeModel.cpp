// The volume manager's model of an eSATA disk's volumes: opening, lock and dismount, and the lock
// that ends with the handle's cleanup.
#include "simulator/kernel/DiskStackDevices.h"

namespace nsh::simulator::kernelhost {

NTSTATUS EsataDiskStack::volumeRequest(DEVICE_OBJECT* device, IRP* irp)
{
    Volume* volume = nullptr;
    for (auto& candidate : m_volumes)
        if (candidate.device == device)
            volume = &candidate;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
        return complete(irp, volume && !m_diskRemoved ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    case IRP_MJ_CLEANUP:
        if (volume) {
            std::lock_guard guard(m_volumeLock);
            volume->locked = false;
        }
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
        if (!volume)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        ULONG code = location->Parameters.FileSystemControl.FsControlCode;
        std::lock_guard guard(m_volumeLock);
        if (code == FSCTL_LOCK_VOLUME) {
            if (volume->config.lockFails)
                return complete(irp, STATUS_ACCESS_DENIED);
            volume->locked = true;
            return complete(irp, STATUS_SUCCESS);
        }
        if (code == FSCTL_DISMOUNT_VOLUME) {
            if (volume->config.dismountFails)
                return complete(irp, STATUS_UNSUCCESSFUL);
            volume->dismounted = true;
            return complete(irp, STATUS_SUCCESS);
        }
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace nsh::simulator::kernelhost
