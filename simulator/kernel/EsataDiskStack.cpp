// The stack of one disk: its construction (port PDO, disk FDO, partition links, volumes and
// their mount points), its removal, and what tests observe of it. The device models are in
// EsataPortModel.cpp, EsataDiskModel.cpp, EsataVolumeModel.cpp and MountManagerModel.cpp.
#include "simulator/kernel/EsataDiskStack.h"

#include "simulator/kernel/DiskStackDevices.h"

#include <algorithm>
#include <cstdio>

namespace nsh::simulator::kernelhost {

namespace {

void createLink(const std::u16string& link, const std::u16string& target)
{
    // A UNICODE_STRING only points at the characters, so both strings have to live until the link
    // is created.
    UNICODE_STRING linkName, targetName;
    RtlInitUnicodeString(&linkName, link.c_str());
    RtlInitUnicodeString(&targetName, target.c_str());
    IoCreateSymbolicLink(&linkName, &targetName);
}

// A pattern with one %u ignores b: for disk 1, "\Device\Harddisk%u\Partition0" gives
// "\Device\Harddisk1\Partition0". Results longer than 95 characters are cut.
std::u16string numberedName(const char* pattern, uint32_t a, uint32_t b = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b);
    return asciiToU16(text);
}

} // namespace

EsataDiskStack::EsataDiskStack(DiskDrivers& drivers, EsataDiskConfig config, DriveFirmware& firmware, EsataBridgeChip* chip)
    : m_drivers(drivers), m_config(std::move(config)), m_firmware(firmware), m_chip(chip)
{
    // The configured value is only the start; the disk model reads the switch, which can change
    // while the stack runs.
    m_switches.geometryFails = m_config.geometryFails;
    m_pdo = makeDevice(drivers.port(), m_config.pdoName, FILE_DEVICE_DISK, Kind::Port, this, &drivers);
    uint32_t n = m_config.diskNumber;
    std::u16string fdoName = numberedName("\\Device\\Harddisk%u\\DR%u", n, n);
    m_fdo = makeDevice(drivers.disk(), fdoName, FILE_DEVICE_DISK, Kind::Disk, this, &drivers);
    // Either device can be null when its creation failed, and only a complete pair is joined. The
    // FDO goes above the PDO, where diskRequest sends what it does not answer.
    if (m_pdo && m_fdo) {
        m_fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
        m_pdo->Flags |= DO_POWER_PAGABLE;
        IoAttachDeviceToDeviceStack(m_fdo, m_pdo);
    }
    std::u16string partition0 = numberedName("\\Device\\Harddisk%u\\Partition0", n);
    createLink(partition0, fdoName);
    // Each link made is remembered in m_links, the list removeDisk walks to delete them.
    m_links.push_back(partition0);
    for (const auto& partition : m_config.partitions)
        addVolume(partition);
}

// A volume device, its partition link and its mount points; the caller holds the volume lock or
// is the constructor.
void EsataDiskStack::addVolume(const PartitionConfig& partition)
{
    Volume volume;
    volume.config = partition;
    // The volume number comes from the drivers and counts across all disks, while the partition
    // number belongs to this disk. So partition 2 of disk 1 may be HarddiskVolume5, reached
    // through the link Harddisk1\Partition2.
    volume.deviceName = numberedName("\\Device\\HarddiskVolume%u", m_drivers.nextVolumeNumber());
    // A volume is no disk: the driver's control device refuses to take one for a disk.
    volume.device = makeDevice(m_drivers.volume(), volume.deviceName, FILE_DEVICE_VOLUME, Kind::Volume, this, &m_drivers);
    std::u16string name = numberedName("\\Device\\Harddisk%u\\Partition%u", m_config.diskNumber, partition.number);
    createLink(name, volume.deviceName);
    m_links.push_back(name);
    DiskDrivers::MountPoints points{volume.deviceName, partition.guid, partition.letter, {}};
    if (m_config.machineVolumes.letter) {
        // The lambda takes copies of the function and the number, since the partition reference
        // may be gone by the time the letter is asked for.
        auto letter = m_config.machineVolumes.letter;
        uint32_t number = partition.number;
        points.letterNow = [letter, number] { return letter(number); };
    }
    m_drivers.setMountPoints(points);
    m_volumes.push_back(volume);
}

// Volumes that no longer match go first, then the new ones come, because a changed partition uses
// the same link name again. If partition 1 grows, its old volume and the link Partition1 are
// removed, and a volume with a fresh HarddiskVolume number takes that link.
void EsataDiskStack::takeLayout(const std::vector<PartitionConfig>& partitions)
{
    std::lock_guard guard(m_volumeLock);
    // removeDisk sets this flag before it takes the volume lock, so a layout either ends before
    // the removal and is cleaned up by it, or adds nothing.
    if (m_diskRemoved)
        return;
    // A different letter, guid or failure flag alone does not replace a volume; it keeps the
    // configuration it was made with.
    auto same = [](const PartitionConfig& a, const PartitionConfig& b) {
        return a.number == b.number && a.offset == b.offset && a.length == b.length;
    };
    for (auto it = m_volumes.begin(); it != m_volumes.end();) {
        // Taken before the splice, after which the iterator would walk on in m_oldVolumes.
        auto next = std::next(it);
        bool kept = std::any_of(partitions.begin(), partitions.end(), [&](const PartitionConfig& p) { return same(p, it->config); });
        if (!kept) {
            std::u16string name = numberedName("\\Device\\Harddisk%u\\Partition%u", m_config.diskNumber, it->config.number);
            UNICODE_STRING text;
            RtlInitUnicodeString(&text, name.c_str());
            IoDeleteSymbolicLink(&text);
            std::erase(m_links, name);
            m_drivers.dropMountPoints(it->deviceName);
            if (it->device)
                IoDeleteDevice(it->device);
            it->device = nullptr;
            // The splice moves the node without copying it, so a Volume pointer handed out by
            // volumeOf still points at the same object.
            m_oldVolumes.splice(m_oldVolumes.end(), m_volumes, it);
        }
        it = next;
    }
    for (const auto& partition : partitions) {
        // Volumes added in this loop are searched too, so a partition listed twice gets one
        // volume.
        bool present = std::any_of(m_volumes.begin(), m_volumes.end(), [&](const Volume& v) { return same(v.config, partition); });
        if (!present)
            addVolume(partition);
    }
}

void EsataDiskStack::rereadLayout()
{
    // The callback runs before takeLayout takes the volume lock. Callers must not hold that lock,
    // since std::mutex is not recursive.
    if (m_config.machineVolumes.partitions)
        takeLayout(m_config.machineVolumes.partitions());
}

EsataDiskStack::Volume* EsataDiskStack::volumeOf(DEVICE_OBJECT* device)
{
    // The lock covers only the search, not the use of the returned pointer; the fields behind it
    // need the lock again.
    std::lock_guard guard(m_volumeLock);
    for (auto& volume : m_volumes)
        if (volume.device == device)
            return &volume;
    return nullptr;
}

EsataDiskStack::~EsataDiskStack() = default;

bool EsataDiskStack::volumeDismounted(uint32_t partition) const
{
    std::lock_guard guard(m_volumeLock);
    for (const auto& volume : m_volumes)
        if (volume.config.number == partition)
            return volume.dismounted;
    // An unknown partition number reads the same as a mounted volume.
    return false;
}

std::set<uint32_t> EsataDiskStack::dismountedPartitions() const
{
    std::set<uint32_t> partitions;
    std::lock_guard guard(m_volumeLock);
    for (const auto& volume : m_volumes)
        if (volume.dismounted)
            partitions.insert(volume.config.number);
    return partitions;
}

bool EsataDiskStack::onChip(const std::function<void()>& work)
{
    // Without a configured onChip the work runs directly and cannot be refused. After false
    // nothing has run, so results the work should have filled in must not be used.
    if (!m_config.onChip) {
        work();
        return true;
    }
    return m_config.onChip(work);
}

void EsataDiskStack::addPassage(FILE_OBJECT* file, Passage passage)
{
    std::lock_guard guard(m_passageLock);
    m_passages[file] = std::move(passage);
}

void EsataDiskStack::removePassage(FILE_OBJECT* file)
{
    std::lock_guard guard(m_passageLock);
    m_passages.erase(file);
}

// Returns a copy, so that the passage runs outside the lock and removePassage can erase the entry
// meanwhile. The empty function for a null or unknown file tests as false, and diskRequest then
// handles the request itself.
EsataDiskStack::Passage EsataDiskStack::passageOf(FILE_OBJECT* file)
{
    if (!file)
        return {};
    std::lock_guard guard(m_passageLock);
    auto it = m_passages.find(file);
    return it == m_passages.end() ? Passage() : it->second;
}

std::vector<std::pair<uint64_t, uint32_t>> EsataDiskStack::verifies() const
{
    // The copy is made under the lock, so the caller can walk it while the port records more.
    std::lock_guard guard(m_verifyLock);
    return m_verifies;
}

void EsataDiskStack::clearVerifies()
{
    std::lock_guard guard(m_verifyLock);
    m_verifies.clear();
}

void EsataDiskStack::removeDisk()
{
    // The exchange lets exactly one caller do the removal; a second call returns at once, perhaps
    // before the first has finished.
    if (m_diskRemoved.exchange(true))
        return;
    std::lock_guard guard(m_volumeLock);
    for (const auto& name : m_links) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name.c_str());
        IoDeleteSymbolicLink(&text);
    }
    for (auto& volume : m_volumes) {
        m_drivers.dropMountPoints(volume.deviceName);
        if (volume.device)
            IoDeleteDevice(volume.device);
        // The entry stays in the list with its dismount state, but volumeOf no longer matches the
        // deleted device.
        volume.device = nullptr;
    }
    if (m_fdo) {
        // IoDetachDevice takes the lower device, here the PDO, so the PDO must still exist:
        // removeDisk has to come before removePort.
        IoDetachDevice(m_pdo);
        IoDeleteDevice(m_fdo);
    }
}

void EsataDiskStack::failHeldRequests()
{
    // Set before the list is emptied, so that new requests are already refused while the held ones
    // fail.
    m_removed = true;
    std::list<IRP*> pending;
    {
        std::lock_guard guard(m_pendingLock);
        // The swap lets the requests be completed without the lock, as completion can run other
        // drivers' routines that come back to this port.
        pending.swap(m_pending);
    }
    for (IRP* irp : pending)
        if (IoSetCancelRoutine(irp, nullptr))
            complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
}

void EsataDiskStack::removePort()
{
    // The held requests end while the PDO still exists, since their cancel routine finds the stack
    // through that device's extension.
    failHeldRequests();
    if (m_pdo)
        IoDeleteDevice(m_pdo);
}

} // namespace nsh::simulator::kernelhost
