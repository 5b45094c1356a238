// The device layers of the simulated machine: what a request is, what a layer answers, and what a
// layer may ask of the machine (LayerHost). Every disk has a stack of layers, top first:
//
//   eSATA disk:            [upper filters ...] -> disk -> port -> firmware
//   USB or FireWire disk:  [upper filters ...] -> disk -> port -> firmware
//   volume:                volume -> the top of its disk's stack (its upper filters see the
//                          partition's requests, as a filter above the disk driver does)
//
// A handle points at one layer: an open resolves its path through the name table (NameTable.h)
// to a device and the rest of the path, which the device's create() accepts or refuses.
//
// Locks. The machine lock guards the topology (drives, volumes, names, handles) and is never held
// while a layer runs. Each drive has an I/O lock taken at the bottom of its stack (the port layer)
// around its firmware's work, so two drives' requests never wait for each other. A layer may hold
// its own lock while it sends a request down, opens any device by name and sends it requests:
// nothing that holds the machine lock or an I/O lock ever waits for a layer's lock. Device events
// are handed to subscribers after every lock of the machine is released.
//
// How other components plug in
// ----------------------------
// * A filter layer above a disk (the kernel host of TELMUDRV above eSATA disks): register a stack
//   provider with Machine::addStackProvider(name, provider). Each time a disk's stack is built
//   (attach, and a rebuild after a property change) the provider is called with the disk's
//   DiskStackInfo (bus, instance id, PDO name, disk number, its UpperFilters property) and returns
//   the layers to put above the disk layer, top first (empty: none). It is called with the machine
//   lock held: it only builds objects. Each new layer's started(host) runs afterwards with no lock
//   held; that is where a driver creates its control device (host.createDevice("\Device\TELMUDRV",
//   layer) and host.createSymbolicLink("\DosDevices\TELMUDRV", "\Device\TELMUDRV")) and opens its
//   disk's volumes or another disk's "\Device\HarddiskN\Partition0" (host.openDevice). A path
//   "\\.\TELMUDRV\Device\000000NN" resolves to the control device with the rest
//   "\Device\000000NN" passed to its create() and carried in every request's fileName, so the
//   control device routes it to the filter of that PDO. removed() runs when the stack goes; closed(handle)
//   when a handle on the device closes (also when its program's connection ends).
// * The device installer (reading and writing device properties and device-key values, a stack
//   rebuild): Machine::deviceProperty / setDeviceProperty ("FriendlyName", "UpperFilters",
//   "LowerFilters" or any other name; PhysicalDeviceObjectName is read-only), deviceKeyValue /
//   setDeviceKeyValue / deleteDeviceKeyValue (values such as "TELMU_METHOD" in the device's
//   hardware key), all by instance identifier. They last in $NSH_ROOT/machine/devices.json.
//   Machine::restartDevice(instanceId) rebuilds the disk's stack (the providers are asked again,
//   so a changed UpperFilters takes effect), with the removal and arrival events of the disk and
//   its volumes, as a property-change restart does.
// * The disk-format tools (layout, volumes, letters, labels, file systems): Machine::writeMedia
//   writes a disk's new partitions (each with file system, label and wanted letter) and the
//   machine takes them in at the next IOCTL_DISK_UPDATE_PROPERTIES on the disk (or at once with
//   Machine::updateMedia): volumes whose place is unchanged stay with their new file system and
//   label, the others leave and the new ones arrive, each with its device event;
//   Machine::setVolumeLabel relabels one volume; Machine::administerDisk (DiskAdministration.cpp)
//   answers the partitioning and format tools' requests (layout, clean, convert, create, format,
//   assign) the same way: Drive::media edited, then refreshVolumes under the machine lock.
#pragma once

#include "simulator/machine/DeviceProperties.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::simulator {

class DriveFirmware;

// Who makes a call, from the socket's peer credentials (a layer's own requests: the system
// account).
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
    // The program asked to run elevated on its connection and the machine granted it.
    bool elevated = false;
};

struct ControlReply {
    bool ok = false;
    uint32_t error = 0;
    std::vector<uint8_t> out;  // the output buffer's bytes, at most outSize
    std::vector<uint8_t> data; // direct pass-through and reads: the data read from the drive
    uint32_t written = 0;      // writes: the bytes the device took
};

// What a request asks: a control request (IRP_MJ_DEVICE_CONTROL), or a read or write of bytes at
// an offset (IRP_MJ_READ, IRP_MJ_WRITE).
enum class IoKind { Control, Read, Write };

struct IoRequest {
    IoKind kind = IoKind::Control;
    uint32_t code = 0;             // control requests
    std::vector<uint8_t> in;       // the input buffer
    uint32_t outSize = 0;          // room in the output buffer
    std::vector<uint8_t> dataOut;  // direct pass-through: data to the drive; writes: the bytes
    uint32_t dataInSize = 0;       // direct pass-through: room for data from the drive; reads: bytes asked
    uint64_t offset = 0;           // reads and writes: the byte offset on the device
    uint64_t handle = 0;           // the machine's handle the request came through
    std::wstring fileName;         // the rest of the path after the device's name at open
    Caller caller;
    bool fromLayer = false;        // sent by a layer (kernel mode), not by a program
};

ControlReply failedReply(uint32_t error);
ControlReply doneReply(std::vector<uint8_t> out = {});

class LayerHost;

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;

    // A short name for traces and status ("disk", "port", "TELMUDRV"); empty for a layer that is
    // no filter of the disk (left out of the status's stack).
    virtual std::string layerName() const = 0;
    // An open of this device with the rest of its path ("" for the device itself); 0 to accept,
    // else the Windows error the open fails with.
    virtual uint32_t create(const std::wstring& rest, const Caller& caller);
    // The same open with the machine's number of the handle it will be (the number every request
    // on it carries); a layer that keeps something per handle takes it here. Calls create.
    virtual uint32_t open(uint64_t handle, const std::wstring& rest, const Caller& caller)
    {
        (void)handle;
        return create(rest, caller);
    }
    // True when reading and writing through this device is for the administrators only (disks,
    // volumes); others then get handles for queries only.
    virtual bool dataNeedsAdministrator() const { return true; }
    // One request. May block; may call callLower, and the host's openDevice and sendRequest.
    virtual ControlReply dispatch(IoRequest& request) = 0;
    // After the layer is in place (no lock held), and when its stack is taken down.
    virtual void started(LayerHost&) {}
    virtual void removed() {}
    // The stack went because its drive was pulled out (surprise removal), not taken down in
    // order (a restart, the machine's end). Calls removed.
    virtual void surpriseRemoved() { removed(); }
    // A handle on this device was closed, by its program or because the program's connection
    // ended (the program died); runs with no lock held. A layer that keeps something per handle
    // (request.handle) lets it go here.
    virtual void closed(uint64_t handle) { (void)handle; }

    // Sends a request to the layer below; ERROR_INVALID_FUNCTION at the bottom.
    ControlReply callLower(IoRequest& request);
    const std::shared_ptr<DeviceLayer>& lower() const { return m_lower; }
    void setLower(std::shared_ptr<DeviceLayer> lower) { m_lower = std::move(lower); }

private:
    std::shared_ptr<DeviceLayer> m_lower;
};

// What a layer may ask of the machine. Every call may be made from inside a request and while the
// layer holds its own lock.
class LayerHost {
public:
    virtual ~LayerHost() = default;
    // Opens a device by its kernel name ("\Device\HarddiskVolume3", "\DosDevices\E:",
    // "\Device\Harddisk1\Partition0", "\Device\TELMUDRV") as the system account; 0 on failure,
    // with the Windows error.
    virtual uint64_t openDevice(const std::wstring& name, uint32_t access, uint32_t share, uint32_t& error) = 0;
    virtual ControlReply sendRequest(uint64_t handle, IoRequest request) = 0;
    virtual void closeDevice(uint64_t handle) = 0;
    // Names a device of the layer's own (a control device); false when the name is taken.
    virtual bool createDevice(const std::wstring& name, std::shared_ptr<DeviceLayer> device) = 0;
    virtual void deleteDevice(const std::wstring& name) = 0;
    virtual bool createSymbolicLink(const std::wstring& link, const std::wstring& target) = 0;
    virtual void deleteSymbolicLink(const std::wstring& link) = 0;
};

// What a stack provider learns about the disk whose stack is being built.
struct DiskStackInfo {
    std::string drive;            // the machine file's name of the drive
    std::string bus;              // "usb", "firewire", "esata", "internal", "floppy"
    bool cdRom = false;           // a CD-ROM device (numbered apart from the disks)
    std::wstring instanceId;      // the disk's device instance identifier
    std::wstring pdoName;         // "\Device\000000NN"
    std::wstring deviceName;      // "\Device\HarddiskN\DRN"
    uint32_t diskNumber = 0;
    std::vector<std::wstring> upperFilters; // the disk's UpperFilters property
    // The disk's device-key values ("TELMU_METHOD" ...).
    std::vector<std::pair<std::string, DeviceValue>> deviceKeyValues;
    uint64_t length = 0;                    // the media's length in bytes
    std::vector<std::string> transports;    // what the drive's controller lets through
    // The partitions the machine makes volumes of: number, byte offset, length, the letter asked
    // for, the volume's unique name ("\\?\Volume{...}"; empty for a partition without a volume).
    struct Partition {
        uint32_t number = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
        char letter = 0;
        std::wstring guidName;
    };
    std::vector<Partition> partitions;

    // For a layer that models the disk's own drivers over the same drive (the kernel host): the
    // drive's firmware model, the very object the machine's port layer drives (one state);
    // onFirmware runs work on it under the drive's I/O lock and gives false (running nothing)
    // once the drive is gone; hideVolumes(partitions) makes the machine's volumes of exactly
    // those partitions leave (their removal events) and brings back those of the others that it
    // hid before (an empty set shows them all). Neither may be called with a lock of the machine
    // held, nor onFirmware from inside onFirmware.
    std::shared_ptr<DriveFirmware> firmware;
    std::function<bool(const std::function<void(DriveFirmware&)>&)> onFirmware;
    std::function<void(const std::set<uint32_t>& partitions)> hideVolumes;
    // The letter the machine's volume of a partition has now (0: none, or no such volume now);
    // not to be called with a lock of the machine held.
    std::function<char(uint32_t partition)> volumeLetter;
    // The partitions as the machine's disk has them now, in the form of `partitions` (empty once
    // the drive is gone): what a disk driver reads again when the disk's properties are updated
    // after a repartition. Not to be called with a lock of the machine held.
    std::function<std::vector<Partition>()> partitionsNow;
};

} // namespace nsh::simulator
