// What lies below (and beside) the filter driver in a disk's stack on the kernel stand-in: the port
// driver's physical device object in front of the drive's firmware model (an eSATA bridge chip, the
// bridge of a USB or FireWire disk, any other drive), with the controller's rules on which requests
// pass, the disk class driver's device with its geometry, length, layout and partition links, the
// volumes with their lock and dismount, and the mount manager's points.
#pragma once

#include "platform/kernel/Kernel.h"
#include "platform/kernel/StorageTypes.h"
#include "simulator/firmware/EsataBridgeChip.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nsh::simulator::kernelhost {

// Which requests the disk's controller driver lets through to the chip.
struct ControllerPolicy {
    std::string service = "msahci";
    bool verify = true;
    bool rawTransfers = true;
    bool ataPassThrough = true;
    bool idePassThrough = true;
    bool smartMiniport = true;
    bool smartIoctl = true;
    bool scsiPassThrough = true;
};

struct PartitionConfig {
    uint32_t number = 1;        // PartitionN under the disk
    uint64_t offset = 1 << 20;
    uint64_t length = 0;
    char letter = 0;
    std::string guid;           // "{...}" of its unique name; empty: none
    bool lockFails = false;
    bool dismountFails = false;
};

// The machine's own volumes behind the kernel's (the kernel host inside the running machine): a
// kernel volume's lock and dismount are done on the machine's volume of the same partition, on a
// machine handle that the kernel volume's open keeps until its cleanup, and the mount manager
// answers the letter the machine gave the volume. All empty: the kernel's volumes stand alone.
struct MachineVolumes {
    std::function<uint64_t(uint32_t partition)> open;           // 0: the machine has no such volume now
    std::function<bool(uint64_t handle, ULONG fsControl)> control;
    std::function<void(uint64_t handle)> close;
    std::function<char(uint32_t partition)> letter;             // 0: none
    // The partitions the machine's disk has now, read again when the disk's properties are
    // updated (a repartition); empty function: the partitions of the start stay.
    std::function<std::vector<PartitionConfig>()> partitions;
};

struct EsataDiskConfig {
    std::u16string pdoName;     // "\Device\0000002c"
    uint32_t diskNumber = 1;
    uint64_t length = 0;
    SCSI_ADDRESS address{8, 2, 0, 0, 0};
    ControllerPolicy controller;
    std::vector<PartitionConfig> partitions;
    std::wstring instanceKey;   // HKLM path of the devnode: "UpperFilters" there, "Device Parameters" below
    bool geometryFails = false; // the geometry queries fail from the start
    // A chip shared with others (the machine's own stack of the drive): every call into it runs
    // through onChip, which gives false (running nothing) once the drive is gone; owner keeps the
    // chip's owner alive as long as the stack. Both empty: the chip is this stack's alone.
    std::function<bool(const std::function<void()>&)> onChip;
    std::shared_ptr<void> owner;
    MachineVolumes machineVolumes;
};

// Switches of the disk and port models for tests and fault hooks.
struct DiskSwitches {
    std::atomic<bool> geometryFails{false};
    std::atomic<bool> lengthFails{false};
    std::atomic<bool> updatePropertiesFails{false};
    std::atomic<bool> layoutFails{false};
    std::atomic<int> hangRequests{0}; // device-control requests held until cancelled
    std::atomic<int> updateProperties{0};
    std::atomic<int> verifies{0};
    std::atomic<int> cancelled{0};
};

class DiskDrivers;

// One disk: the port PDO, the disk FDO, its volumes and partition links.
class EsataDiskStack {
public:
    // The port's requests go to FIRMWARE. CHIP, when the drive has an eSATA bridge chip, is told
    // which kind of request carries each ATA command and is powered down with the disk; it may be
    // the firmware itself.
    EsataDiskStack(DiskDrivers& drivers, EsataDiskConfig config, DriveFirmware& firmware, EsataBridgeChip* chip);
    EsataDiskStack(DiskDrivers& drivers, EsataDiskConfig config, EsataBridgeChip& chip)
        : EsataDiskStack(drivers, std::move(config), chip, &chip)
    {
    }
    ~EsataDiskStack();

    const EsataDiskConfig& config() const { return m_config; }
    DEVICE_OBJECT* pdo() const { return m_pdo; }
    DEVICE_OBJECT* fdo() const { return m_fdo; }
    DriveFirmware& firmware() { return m_firmware; }
    DiskSwitches& switches() { return m_switches; }
    bool removed() const { return m_removed; }
    bool volumeDismounted(uint32_t partition) const;
    // The partitions whose volumes are dismounted now (a re-enumeration of the disk, its
    // IOCTL_DISK_UPDATE_PROPERTIES, mounts those no handle keeps locked again; so does the end of a
    // volume's lock, or its next open, where the disk lets the file system read it).
    std::set<uint32_t> dismountedPartitions() const;
    // Every dismounted volume that no open keeps locked is mounted again where the disk lets the
    // file system read it (a handle that owned the disk, or kept it from being read, is gone).
    void mountDismounted();
    // The partitions the disk has now, volumes and partition links: a volume whose number and
    // place are unchanged stays as it is, the others go and the new ones come.
    void takeLayout(const std::vector<PartitionConfig>& partitions);
    // The verifies that reached the port: (byte offset, length).
    std::vector<std::pair<uint64_t, uint32_t>> verifies() const;
    void clearVerifies();

    // A request of the machine's own disk path enters the kernel at the top of this stack, so that
    // the disk's filters judge it, on a file object of its own; when it reaches the disk FDO it
    // leaves the kernel through its passage, to the machine's layers below the filters.
    using Passage = std::function<NTSTATUS(IRP*)>;
    void addPassage(FILE_OBJECT* file, Passage passage);
    void removePassage(FILE_OBJECT* file);

    // Dispatch of the three kinds of device.
    NTSTATUS portRequest(IRP* irp);
    NTSTATUS diskRequest(DEVICE_OBJECT* device, IRP* irp);
    NTSTATUS volumeRequest(DEVICE_OBJECT* device, IRP* irp);

    // The disk FDO and the volumes go (REMOVE_DEVICE reached the disk); then the PDO.
    void removeDisk();
    void removePort();
    void cancelPending(IRP* irp);

private:
    struct Volume {
        PartitionConfig config;
        DEVICE_OBJECT* device = nullptr;
        std::u16string deviceName;
        FILE_OBJECT* lockedBy = nullptr; // the open whose cleanup ends the lock
        bool dismounted = false;
    };

    Passage passageOf(FILE_OBJECT* file);
    // The volume behind a volume device; it stays valid for the stack's life, also after a new
    // layout took it away (then it answers nothing).
    Volume* volumeOf(DEVICE_OBJECT* device);
    void addVolume(const PartitionConfig& partition);
    // A dismounted volume that no open keeps locked is mounted again, as the file system mounts
    // it at its next open, when the disk lets the file system read it.
    void mountAgain(Volume& volume);
    // After an update of the disk's properties: the machine's partitions when it tells them.
    void rereadLayout();
    NTSTATUS portControl(IRP* irp);
    NTSTATUS portScsi(IRP* irp);
    NTSTATUS transfer(IRP* irp);
    NTSTATUS holdOrRun(IRP* irp);
    // The port is gone: it takes no more requests, and those it holds fail.
    void failHeldRequests();
    // Runs work on the chip (through the config's onChip when it has one); false when the drive is gone.
    bool onChip(const std::function<void()>& work);
    std::vector<uint8_t> layout(bool extended) const;

    friend class DiskDrivers;
    DiskDrivers& m_drivers;
    EsataDiskConfig m_config;
    DriveFirmware& m_firmware;
    EsataBridgeChip* m_chip;
    DiskSwitches m_switches;
    DEVICE_OBJECT* m_pdo = nullptr;
    DEVICE_OBJECT* m_fdo = nullptr;
    mutable std::mutex m_volumeLock;
    std::list<Volume> m_volumes;
    std::list<Volume> m_oldVolumes; // taken away by a new layout; their devices may still be open
    std::vector<std::u16string> m_links;
    std::mutex m_passageLock;
    std::map<FILE_OBJECT*, Passage> m_passages;
    std::map<FILE_OBJECT*, uint64_t> m_machineVolumeHandles; // kernel volume opens -> machine handles
    std::atomic<bool> m_removed{false};
    std::atomic<bool> m_diskRemoved{false};
    std::mutex m_pendingLock;
    std::list<IRP*> m_pending;
    mutable std::mutex m_verifyLock;
    std::vector<std::pair<uint64_t, uint32_t>> m_verifies;
};

// The drivers below the filter: port, disk, volume and the mount manager, one of each per kernel.
class DiskDrivers {
public:
    explicit DiskDrivers(nsh::kernel::Kernel& kernel);
    ~DiskDrivers();

    nsh::kernel::Kernel& kernel() { return m_kernel; }
    DRIVER_OBJECT* port() const { return m_port; }
    DRIVER_OBJECT* disk() const { return m_disk; }
    DRIVER_OBJECT* volume() const { return m_volume; }

    // Mount points: a volume device name's unique name and drive letter.
    struct MountPoints {
        std::u16string deviceName;
        std::string guid;
        char letter = 0;
        std::function<char()> letterNow; // when set, the letter the volume has now
    };
    void setMountPoints(const MountPoints& points);
    void dropMountPoints(const std::u16string& deviceName);
    NTSTATUS mountManagerRequest(IRP* irp);
    uint32_t nextVolumeNumber() { return ++m_volumes; }

private:
    nsh::kernel::Kernel& m_kernel;
    DRIVER_OBJECT* m_port = nullptr;
    DRIVER_OBJECT* m_disk = nullptr;
    DRIVER_OBJECT* m_volume = nullptr;
    DRIVER_OBJECT* m_mountManager = nullptr;
    DEVICE_OBJECT* m_mountManagerDevice = nullptr;
    std::mutex m_lock;
    std::vector<MountPoints> m_points;
    uint32_t m_volumes = 0;
};

} // namespace nsh::simulator::kernelhost
