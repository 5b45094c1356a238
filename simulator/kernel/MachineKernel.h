// The kernel host as a part of the running machine. A disk whose "UpperFilters" property names the
// filter's service ("TELMUDRV_x64") gets the filter as a layer above its disk layer; an eSATA disk
// over a bridge chip, and every USB and FireWire disk, without that name gets a nameless layer that
// is no filter of the machine's stack. When the layer starts, the disk's stack (port PDO, disk FDO
// and the filters the UpperFilters names) is built in the kernel host over the drive's own firmware
// (the object the machine's port layer drives, under the same I/O lock: the bridge chip of an eSATA
// k7, the bus's bridge of a USB or FireWire one, the drive's model for any other disk), after its
// UpperFilters property and device-key values were copied to the registry stand-in's instance key,
// where the driver reads them. A USB or FireWire disk's port carries transfers and SCSI requests
// only. The stack goes with the layer: a surprise removal when the drive is pulled out, an orderly
// removal on a restart of the disk or the machine's end.
//
// While the driver is loaded its control device has a name in the machine's name table
// ("\Device\TELMUDRV", linked from "\DosDevices\Global\TELMUDRV"): a program's open of
// "\\.\TELMUDRV\Device\000000NN" resolves there like every other path and becomes an open of the
// kernel host (which judges the caller and the rest of the path), one kernel handle per machine
// handle; closing the machine's handle, or the end of the program's connection, closes it.
//
// So a disk without the filter is still reachable through the control device while the driver is
// loaded, as the co-installer needs to deduce a new disk's method before it sets the filter.
//
// The machine's own requests on a disk with the filter (on "\\.\PhysicalDriveN", and through its
// volumes and letters) enter the kernel stack at its top, each on a file object of its own, so the
// driver's filter rules judge them (another handle's ownership, the "Un-auth" refusals, the
// geometry refusal, the split verify); what the driver passes down leaves the kernel at the disk
// FDO for the machine's disk layer, whose answer is the request's. The kernel's volumes are the
// machine's: the driver's lock and dismount of a volume are done on the machine's volume of that
// partition (a program holding it open keeps the lock from the driver), the mount manager answers
// the machine's letter, and while the driver has a volume of the disk dismounted the machine's
// volume of that partition leaves, coming back when it is mounted again: by the disk's
// re-enumeration, or on a disk the file system can still read as the driver's lock of it ends (a
// lock that another volume refused) or as the handle whose upload owned the disk is closed.
#pragma once

#include "simulator/kernel/KernelHost.h"
#include "simulator/machine/Machine.h"

#include <memory>
#include <string>

namespace nsh::simulator::kernelhost {

// The registry path (HKLM) of a device instance's key.
std::wstring instanceKeyPath(const std::wstring& instanceId);

// Writes a kernel driver's service entry as its package's installation does, unless it has one.
bool installDriverService(const std::wstring& service, std::string& error);

class MachineKernel {
public:
    // Registers the stack provider; call it before the machine starts. The kernel host lives on
    // while the machine holds layers of it.
    MachineKernel(Machine& machine, HostOptions options);
    ~MachineKernel();
    MachineKernel(const MachineKernel&) = delete;
    MachineKernel& operator=(const MachineKernel&) = delete;

    KernelHost& host();
    // The service manager's start and stop of a driver (the device installer's loader): the
    // control device's names in the machine follow.
    uint32_t startService(const std::wstring& service);
    uint32_t stopService(const std::wstring& service);

    struct State;

private:
    Machine& m_machine;
    std::shared_ptr<State> m_state;
};

} // namespace nsh::simulator::kernelhost
