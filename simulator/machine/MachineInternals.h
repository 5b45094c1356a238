// The machine's own records (drives, volumes, handles) and its built-in layers (disk, port,
// volume, HID), shared by the files that implement the machine. Not for other components: they
// see the machine through Machine.h and DeviceLayer.h.
#pragma once

#include "simulator/CaseText.h"
#include "simulator/machine/Machine.h"

#include <atomic>
#include <sys/types.h>

namespace nsh::simulator {

namespace fs = std::filesystem;

// How many I/O locks this thread holds: events wait until it holds none.
extern thread_local int t_ioLocksHeld;
// How many requests this thread carries through the layers (a layer's request inside a
// program's counts too): what happened meanwhile (a drive pulled out during a command) is
// delivered once the outermost one is answered, since a layer's removal waits for the requests
// in progress on its device, this thread's own among them.
extern thread_local int t_requestsCarried;

// The machine lock; when it is released, the queued events go out (unless an I/O lock is still
// held: then the port layer sends them when it lets go).
class Machine::Guard {
public:
    explicit Guard(const Machine& machine) : m_machine(const_cast<Machine&>(machine)), m_lock(m_machine.m_mutex) {}
    ~Guard() { unlock(); }
    void unlock()
    {
        if (!m_lock.owns_lock())
            return;
        m_lock.unlock();
        m_machine.afterUnlock();
    }
    void lock() { m_lock.lock(); }

private:
    Machine& m_machine;
    std::unique_lock<std::mutex> m_lock;
};

struct Machine::Volume {
    uint64_t id = 0;
    uint32_t partitionNumber = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string fileSystem;
    std::string label;
    uint64_t freeBytes = 0;
    uint32_t serial = 0;
    char letter = 0;
    bool inVolumeClass = true;
    std::wstring instanceId;
    std::wstring guidName;
    std::wstring deviceName; // "\Device\HarddiskVolumeN"
    bool offline = false;
    bool mounted = true;
    uint64_t lockedBy = 0;
    uint32_t mountGeneration = 0;
    fs::path folder;
    std::shared_ptr<VolumeLayer> layer;
};

class Machine::DriveHost : public FirmwareHost {
public:
    DriveHost(Machine& machine, Drive& drive) : m_machine(machine), m_drive(drive) {}
    bool buttonHeld() const override;
    bool readButton() override;
    std::chrono::steady_clock::time_point now() const override { return m_machine.m_clock(); }
    void firmwareStateChanged() override;
    // The volumes of exactly these partitions leave the machine; those of the others come back
    // (DiskStackInfo::hideVolumes).
    void hidePartitions(const std::set<uint32_t>& partitions);
    void powerStateChanged(PowerState state) override;

    // The model that runs now (set by the port layer under the drive's I/O lock).
    DriveFirmware* running = nullptr;

private:
    Machine& m_machine;
    Drive& m_drive;
};

// The bottom of a disk's stack: the controller port with the drive's firmware. It holds the
// drive's I/O lock while the firmware works, applies the faults of the bottom, and lets through
// only the transports the controller has.
class Machine::PortLayer : public DeviceLayer {
public:
    PortLayer(Machine& machine, Drive& drive, std::shared_ptr<DriveFirmware> firmware);
    std::string layerName() const override { return "port"; }
    ControlReply dispatch(IoRequest& request) override;

    std::atomic<bool> gone{false};
    std::shared_ptr<DriveFirmware> firmware() const { return m_firmware; }
    // What the firmware tells of itself, read under the I/O lock; a drive busy with a command
    // is reported busy rather than waited for.
    nlohmann::json describeFirmware();
    // The firmware model's own fault hooks.
    void armFirmwareFault(const std::string& name, int times);
    void clearFirmwareFaults();
    // Work of another layer on the firmware under the I/O lock (DiskStackInfo::onFirmware); false
    // once the drive is gone.
    bool runOnFirmware(const std::function<void(DriveFirmware&)>& work);
    // Volumes of the drive leave the machine or come back (DiskStackInfo::hideVolumes).
    void hidePartitions(const std::set<uint32_t>& partitions);

private:
    ControlReply passThrough(IoRequest& request, const std::optional<Fault>& fault);
    ControlReply blockTransfer(IoRequest& request, const std::optional<Fault>& fault);
    ControlReply idePassThrough(IoRequest& request, const std::optional<Fault>& fault);
    ControlReply smart(IoRequest& request, const std::optional<Fault>& fault);
    ControlReply miniport(IoRequest& request, const std::optional<Fault>& fault);
    bool allows(const std::string& transport) const;
    // A removal fault: the drive goes while its command runs.
    void removeDuringCommand();

    Machine& m_machine;
    Drive& m_drive;
    std::string m_driveName;
    std::vector<std::string> m_transports;
    std::mutex m_io;
    std::shared_ptr<DriveFirmware> m_firmware;
};

// The disk class layer: device numbers, lengths, layouts, update-properties, removal and eject
// from the machine's records; pass-through, verify, reads and writes go down to the port.
class Machine::DiskLayer : public DeviceLayer {
public:
    DiskLayer(Machine& machine, std::string drive, uint32_t plugGeneration)
        : m_machine(machine), m_drive(std::move(drive)), m_plugGeneration(plugGeneration)
    {
    }
    std::string layerName() const override { return "disk"; }
    ControlReply dispatch(IoRequest& request) override;
    const std::string& drive() const { return m_drive; }

    std::atomic<bool> gone{false};

private:
    Machine& m_machine;
    std::string m_drive;
    uint32_t m_plugGeneration;
};

class Machine::VolumeLayer : public DeviceLayer {
public:
    VolumeLayer(Machine& machine, std::string drive, uint64_t volumeId) : m_machine(machine), m_drive(std::move(drive)), m_volumeId(volumeId) {}
    std::string layerName() const override { return "volume"; }
    ControlReply dispatch(IoRequest& request) override;
    const std::string& drive() const { return m_drive; }
    uint64_t volumeId() const { return m_volumeId; }

private:
    Machine& m_machine;
    std::string m_drive;
    uint64_t m_volumeId;
};

class Machine::HidLayer : public DeviceLayer {
public:
    explicit HidLayer(std::string drive) : m_drive(std::move(drive)) {}
    std::string layerName() const override { return "hid"; }
    bool dataNeedsAdministrator() const override { return false; }
    ControlReply dispatch(IoRequest&) override;
    const std::string& drive() const { return m_drive; }

    std::atomic<bool> gone{false};

private:
    std::string m_drive;
};

struct Machine::Drive {
    DriveDescription description;
    bool plugged = false;
    bool mediaPresent = false;
    int diskNumber = -1;
    uint32_t plugGeneration = 0;
    std::wstring diskInstanceId;
    std::wstring diskPath;
    std::wstring pdoName;
    std::wstring deviceName; // "\Device\HarddiskN\DRN"
    std::wstring hidPath;
    MediaDescription media;
    nlohmann::json firmwareState = nlohmann::json::object();
    std::vector<Volume> volumes;
    std::unique_ptr<DriveHost> host;
    bool inUse = false;
    // Partitions whose volumes a disk driver of the drive has dismounted: their volumes are away
    // from the machine until the driver mounts them again.
    std::set<uint32_t> hiddenPartitions;

    // The stack, top first: filters, disk, port.
    std::vector<std::shared_ptr<DeviceLayer>> filters;
    std::shared_ptr<DiskLayer> disk;
    std::shared_ptr<PortLayer> port;
    std::shared_ptr<HidLayer> hid;
    std::shared_ptr<DeviceLayer> top() const { return filters.empty() ? std::shared_ptr<DeviceLayer>(disk) : filters.front(); }

    // The button, read by the firmware without the machine lock.
    mutable std::mutex buttonMutex;
    std::optional<std::chrono::steady_clock::time_point> pressStart;
    std::chrono::steady_clock::time_point releaseAt{};
    uint32_t presses = 0;
    double lastHoldSeconds = 0;
    uint64_t buttonReads = 0; // the reads of the button that the firmware answered
};

struct Machine::Handle {
    uint64_t id = 0;
    std::shared_ptr<DeviceLayer> target;
    std::wstring deviceName;
    std::wstring rest;
    std::string drive;      // the drive of a disk, volume or HID device, "" for others
    uint64_t volumeId = 0;  // a volume's
    uint32_t mountGeneration = 0;
    uint32_t access = 0;
    uint32_t share = 0;
    Caller caller;
    bool fromLayer = false;
    bool preventsRemoval = false;
};

// Little helpers the machine's files share.
std::string narrowText(const std::wstring& text);
std::wstring widenText(const std::string& text);
uint64_t defaultLength(Bus bus);
bool writeJsonAtomically(const fs::path& file, const nlohmann::json& value, mode_t mode = 0644);

struct PlacedPartition {
    uint32_t number = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    PartitionDescription description;
};
std::vector<PlacedPartition> placePartitions(const DriveDescription& drive, const MediaDescription& media);

} // namespace nsh::simulator
