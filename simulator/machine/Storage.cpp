// The machine's storage topology: lasting drive state, attach and detach with disk numbers and
// device nodes, each disk's stack of layers and its names, volumes with letters and their names,
// and the queries on them (interfaces, nodes, logical drives, volume information, labels).
// Windows facts kept here: disk numbers are the lowest free ones, letters C for the system disk
// and the lowest free from D on arrival, arrival raises the disk before its volumes and removal
// the volumes before the disk.
#include "simulator/machine/MachineInternals.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceErrors.h"
#include "simulator/MachineFile.h"

#include "platform/io/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace nsh::simulator {

using nlohmann::json;
using namespace nsh::device;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kErrorUnrecognizedVolume = 1005;
constexpr uint32_t kErrorInvalidName = 123;

} // namespace

std::string narrowText(const std::wstring& text)
{
    std::string result;
    for (wchar_t c : text)
        result += c < 0x80 ? static_cast<char>(c) : '?';
    return result;
}

std::wstring widenText(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

uint64_t defaultLength(Bus bus)
{
    return bus == Bus::Floppy ? 1474560ull : 500107862016ull;
}

// Partitions start at 1 MiB and follow each other on 1 MiB boundaries, unless a partitioning tool
// placed them; a GPT disk keeps its last MiB for the backup table. A partition that does not fit
// is cut to the room left, or left out.
std::vector<PlacedPartition> placePartitions(const DriveDescription& drive, const MediaDescription& media)
{
    std::vector<PlacedPartition> placed;
    uint64_t length = media.length ? media.length : defaultLength(drive.bus);
    if (drive.wholeMedia()) {
        PlacedPartition whole;
        whole.number = 0;
        whole.length = length;
        if (!media.partitions.empty())
            whole.description = media.partitions.front();
        placed.push_back(whole);
        return placed;
    }
    uint64_t end = media.style == "GPT" && length > 2 * kMiB ? length - kMiB : length;
    uint64_t offset = kMiB;
    uint32_t number = 1;
    for (const auto& p : media.partitions) {
        if (p.offset && *p.offset >= offset)
            offset = *p.offset;
        if (offset >= end)
            break;
        uint64_t size = p.length == 0 || p.length > end - offset ? end - offset : p.length;
        placed.push_back({number++, offset, size, p});
        offset = (offset + size + kMiB - 1) / kMiB * kMiB;
    }
    return placed;
}

// A state file is written beside and renamed over the old one, so it is never half-written; the
// new file has MODE from its creation on.
bool writeJsonAtomically(const fs::path& file, const json& value, mode_t mode)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path temporary = file;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::fchmod(fd, mode);
    std::string text = value.dump(2) + "\n";
    bool written = nsh::io::writeAll(fd, text);
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return false;
    }
    fs::rename(temporary, file, ec);
    return !ec;
}

// ---- lasting state ----------------------------------------------------------------------------

// A drive's lasting state (its users' salts and digests among it) is the machine's alone, as the
// drive's own memory would be: a 0600 file in a 0700 folder. Older machines kept it beside the
// volume folders, which every user reaches; it is moved on the first start.
fs::path Machine::driveStateFile(const Drive& drive) const
{
    fs::path folder = m_stateDirectory / "drive-state";
    std::error_code ec;
    fs::create_directories(m_stateDirectory, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno == EEXIST) {
        struct stat st{};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
            ::chmod(folder.c_str(), 0700);
    }
    fs::path file = folder / (drive.description.name + ".json");
    fs::path older = m_stateDirectory / "drives" / (drive.description.name + ".json");
    if (!fs::exists(file, ec) && fs::is_regular_file(older, ec)) {
        std::ifstream in(older, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        json state = json::parse(text.str(), nullptr, false);
        // A state that cannot be read stays where it is, for the start to refuse and report it.
        if (state.is_discarded() || !writeJsonAtomically(file, state, 0600))
            return older;
        fs::remove(older, ec);
    }
    return file;
}

bool Machine::loadDriveState(Drive& drive, std::string& error)
{
    fs::path file = driveStateFile(drive);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        drive.media = drive.description.media;
        if (drive.media.length == 0)
            drive.media.length = defaultLength(drive.description.bus);
        saveDriveState(drive);
        return true;
    }
    std::ostringstream text;
    text << in.rdbuf();
    json state = json::parse(text.str(), nullptr, false);
    MediaDescription media;
    std::string why;
    if (state.is_discarded() || !state.is_object() || !state.contains("media")
        || !parseMedia(state["media"], "media", media, why)) {
        error = file.string() + ": the drive's state cannot be read" + (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    if (media.length == 0)
        media.length = defaultLength(drive.description.bus);
    drive.media = media;
    if (state.contains("firmware") && state["firmware"].is_object())
        drive.firmwareState = state["firmware"];
    return true;
}

void Machine::saveDriveState(const Drive& drive)
{
    writeJsonAtomically(driveStateFile(drive), json{{"media", mediaToJson(drive.media)}, {"firmware", drive.firmwareState}},
                        0600);
}

bool Machine::writeMedia(const std::string& name, const MediaDescription& media, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    drive->media = media;
    if (drive->media.length == 0)
        drive->media.length = defaultLength(drive->description.bus);
    saveDriveState(*drive);
    return true;
}

bool Machine::updateMedia(const std::string& name, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDrive(name);
    if (!drive || !drive->plugged || !drive->mediaPresent) {
        error = "drive \"" + name + "\" is not plugged in with its media";
        return false;
    }
    refreshVolumes(*drive);
    return true;
}

// ---- attach, detach, stacks -------------------------------------------------------------------

uint32_t Machine::lowestFreeDiskNumber(bool cdRom) const
{
    for (uint32_t n = 0;; ++n) {
        bool taken = false;
        for (const auto& d : m_drives)
            taken = taken || (d->plugged && d->description.isCdRom() == cdRom && d->diskNumber == static_cast<int>(n));
        if (!taken)
            return n;
    }
}

char Machine::assignLetter(const Drive& drive, uint32_t partitionNumber, char wanted) const
{
    auto isFree = [&](char letter) {
        for (const auto& d : m_drives)
            for (const auto& v : d->volumes)
                if (v.letter == letter)
                    return false;
        return true;
    };
    if (drive.description.system && partitionNumber == 1 && isFree('C'))
        return 'C';
    if (wanted && isFree(wanted))
        return wanted;
    if (drive.description.bus == Bus::Floppy && isFree('A'))
        return 'A';
    for (char letter = 'D'; letter <= 'Z'; ++letter)
        if (isFree(letter))
            return letter;
    return 0;
}

// The partitions a disk driver of the drive makes volumes of (a reserved partition has none).
std::vector<DiskStackInfo::Partition> Machine::stackPartitions(const Drive& drive) const
{
    std::vector<DiskStackInfo::Partition> partitions;
    for (const auto& placed : placePartitions(drive.description, drive.media)) {
        bool hasVolume = placed.description.kind != "msr";
        partitions.push_back({placed.number, placed.offset, placed.length, placed.description.noLetter ? '\0' : placed.description.letter,
                              hasVolume ? volumeGuidName(drive.description.name, placed.number) : std::wstring()});
    }
    return partitions;
}

// The disk's layers, names and links: "\Device\HarddiskN\DRN" (the top of the stack),
// "\Device\HarddiskN\Partition0", "\GLOBAL??\PhysicalDriveN", its interface path, and its PDO
// name for the port.
void Machine::buildStack(Drive& drive, std::shared_ptr<DriveFirmware> kept)
{
    bool floppy = drive.description.bus == Bus::Floppy;
    bool cdRom = drive.description.isCdRom();
    std::wstring number = std::to_wstring(drive.diskNumber);
    drive.deviceName = floppy  ? L"\\Device\\Floppy" + number
                     : cdRom ? L"\\Device\\CdRom" + number
                             : L"\\Device\\Harddisk" + number + L"\\DR" + number;
    DriveIdentity identity{drive.description.name, drive.description.bus, drive.description.vendor,
                           drive.description.product, drive.description.serial, drive.description.revision, drive.media.length,
                           drive.description.cipherKey, drive.description.k7Capabilities};
    std::shared_ptr<DriveFirmware> firmware = std::move(kept);
    if (!firmware) {
        firmware = makeFirmware(drive.description.firmware, identity, *drive.host);
        if (firmware)
            firmware->loadState(drive.firmwareState);
    }
    drive.port = std::make_shared<PortLayer>(*this, drive, firmware);
    drive.disk = std::make_shared<DiskLayer>(*this, drive.description.name, drive.plugGeneration);
    drive.disk->setLower(drive.port);

    DiskStackInfo info;
    info.drive = drive.description.name;
    info.bus = busName(drive.description.bus);
    info.cdRom = cdRom;
    info.instanceId = drive.diskInstanceId;
    info.pdoName = drive.pdoName;
    info.deviceName = drive.deviceName;
    info.diskNumber = static_cast<uint32_t>(drive.diskNumber);
    if (auto filters = m_properties.property(drive.diskInstanceId, "UpperFilters"))
        info.upperFilters = filters->type == DeviceValue::Type::MultiString ? filters->strings : std::vector<std::wstring>{filters->text};
    for (const auto& name : m_properties.keyValueNames(drive.diskInstanceId))
        if (auto value = m_properties.keyValue(drive.diskInstanceId, name))
            info.deviceKeyValues.emplace_back(name, *value);
    info.length = drive.media.length;
    info.transports = drive.description.transports;
    info.partitions = stackPartitions(drive);
    info.firmware = firmware;
    std::weak_ptr<PortLayer> port = drive.port;
    info.onFirmware = [port](const std::function<void(DriveFirmware&)>& work) {
        auto layer = port.lock();
        return layer && layer->runOnFirmware(work);
    };
    info.hideVolumes = [port](const std::set<uint32_t>& partitions) {
        if (auto layer = port.lock())
            layer->hidePartitions(partitions);
    };
    info.partitionsNow = [this, port] {
        Guard lock(*this);
        auto layer = port.lock();
        for (const auto& d : m_drives)
            if (layer && d->plugged && d->port == layer)
                return stackPartitions(*d);
        return std::vector<DiskStackInfo::Partition>();
    };
    info.volumeLetter = [this, name = drive.description.name](uint32_t partition) {
        Guard lock(*this);
        const Drive* found = findDrive(name);
        if (!found || !found->plugged)
            return '\0';
        for (const auto& v : found->volumes)
            if (v.partitionNumber == partition)
                return v.letter;
        return '\0';
    };
    drive.filters.clear();
    for (auto& [name, provider] : m_providers)
        for (auto& layer : provider(info))
            if (layer)
                drive.filters.push_back(layer);
    for (size_t i = 0; i < drive.filters.size(); ++i)
        drive.filters[i]->setLower(i + 1 < drive.filters.size() ? drive.filters[i + 1] : std::shared_ptr<DeviceLayer>(drive.disk));
    m_pendingStarts.insert(m_pendingStarts.end(), drive.filters.begin(), drive.filters.end());

    m_names.addDevice(drive.deviceName, drive.top());
    if (cdRom) {
        m_names.addLink(L"\\GLOBAL??\\CdRom" + number, drive.deviceName);
        m_names.addLink(NameTable::kernelName(drive.diskPath), drive.deviceName);
    } else if (!floppy) {
        m_names.addLink(L"\\Device\\Harddisk" + number + L"\\Partition0", drive.deviceName);
        m_names.addLink(L"\\GLOBAL??\\PhysicalDrive" + number, drive.deviceName);
        m_names.addLink(NameTable::kernelName(drive.diskPath), drive.deviceName);
    }
    if (!drive.pdoName.empty())
        m_names.addDevice(drive.pdoName, drive.port);
}

void Machine::teardownStack(Drive& drive, bool surprise)
{
    if (drive.port)
        drive.port->gone = true;
    if (drive.disk)
        drive.disk->gone = true;
    if (drive.hid)
        drive.hid->gone = true;
    m_names.remove(drive.deviceName);
    std::wstring number = std::to_wstring(drive.diskNumber);
    if (drive.description.isCdRom()) {
        m_names.remove(L"\\GLOBAL??\\CdRom" + number);
    } else {
        m_names.remove(L"\\Device\\Harddisk" + number + L"\\Partition0");
        m_names.remove(L"\\GLOBAL??\\PhysicalDrive" + number);
    }
    if (!drive.diskPath.empty())
        m_names.remove(NameTable::kernelName(drive.diskPath));
    if (!drive.pdoName.empty())
        m_names.remove(drive.pdoName);
    if (!drive.hidPath.empty())
        m_names.remove(NameTable::kernelName(drive.hidPath));
    for (auto& layer : drive.filters)
        m_pendingRemovals.emplace_back(layer, surprise);
    drive.filters.clear();
    drive.disk.reset();
    drive.port.reset();
    drive.hid.reset();
}

bool Machine::attach(Drive& drive, std::string& error)
{
    if (drive.plugged) {
        if (drive.mediaPresent) {
            error = "drive \"" + drive.description.name + "\" is already plugged in";
            return false;
        }
        // A drive whose media was ejected takes it back in.
        if (!loadDriveState(drive, error))
            return false;
        mountVolumes(drive);
        return true;
    }
    drive.plugged = true;
    ++drive.plugGeneration;
    drive.hiddenPartitions.clear();
    if (drive.description.isNetwork()) {
        // A mapped share: a letter and a volume, no device and no stack.
        drive.diskNumber = -1;
        mountVolumes(drive);
        return true;
    }
    drive.diskNumber = drive.description.bus == Bus::Floppy ? 0 : static_cast<int>(lowestFreeDiskNumber(drive.description.isCdRom()));
    auto nodes = driveNodes(drive.description, m_nextPdo++);
    topologyChanged();
    for (auto& node : nodes) {
        m_nodes.push_back(node);
        if (node.role == DeviceNode::Role::Disk) {
            drive.diskInstanceId = node.instanceId;
            drive.diskPath = interfacePath(node.instanceId, node.interfaceClass);
            drive.pdoName = node.pdoName;
            // The machine file's values, for the names the device has none of yet.
            for (const auto& [name, value] : drive.description.deviceProperties)
                if (!m_properties.property(node.instanceId, name))
                    m_properties.setProperty(node.instanceId, name, value);
            for (const auto& [name, value] : drive.description.deviceKeyValues)
                if (!m_properties.keyValue(node.instanceId, name))
                    m_properties.setKeyValue(node.instanceId, name, value);
        }
        if (node.role == DeviceNode::Role::Hid) {
            drive.hidPath = interfacePath(node.instanceId, node.interfaceClass);
            drive.hid = std::make_shared<HidLayer>(drive.description.name);
            std::wstring name = L"\\Device\\HID" + std::to_wstring(m_nextVolumeDevice++);
            m_names.addDevice(name, drive.hid);
            m_names.addLink(NameTable::kernelName(drive.hidPath), name);
        }
    }
    buildStack(drive);
    for (auto& node : nodes)
        if (node.role == DeviceNode::Role::Disk)
            raise(kDeviceArrival, node.interfaceClass, interfacePath(node.instanceId, node.interfaceClass));
    for (auto& node : nodes)
        if (node.role == DeviceNode::Role::Hid)
            raise(kDeviceArrival, node.interfaceClass, interfacePath(node.instanceId, node.interfaceClass));
    mountVolumes(drive);
    return true;
}

void Machine::detach(Drive& drive)
{
    removeVolumes(drive);
    std::vector<DeviceNode> gone;
    for (const auto& node : m_nodes)
        if (node.drive == drive.description.name)
            gone.push_back(node);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        if (!it->interfaceClass.empty())
            raise(kDeviceRemoveComplete, it->interfaceClass, interfacePath(it->instanceId, it->interfaceClass));
    std::erase_if(m_nodes, [&](const DeviceNode& node) { return node.drive == drive.description.name; });
    topologyChanged();
    teardownStack(drive, true);
    drive.plugged = false;
    drive.mediaPresent = false;
    drive.diskNumber = -1;
    drive.diskPath.clear();
    drive.hidPath.clear();
    {
        std::lock_guard<std::mutex> button(drive.buttonMutex);
        drive.pressStart.reset();
    }
    saveDriveState(drive);
}

bool Machine::restartDevice(const std::wstring& instanceId, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDriveByInstance(instanceId);
    if (!drive) {
        error = "no present disk has that instance identifier";
        return false;
    }
    bool hadMedia = drive->mediaPresent;
    removeVolumes(*drive);
    std::wstring diskClass = kDiskInterfaceClass;
    raise(kDeviceRemoveComplete, diskClass, drive->diskPath);
    // The hid name and its link stay with the device; only the disk's stack is built again.
    std::wstring hidPath = drive->hidPath;
    auto hid = drive->hid;
    drive->hidPath.clear();
    drive->hid.reset();
    // The drive itself runs on: its firmware (armed hooks, what its bridge holds) stays.
    std::shared_ptr<DriveFirmware> firmware = drive->port ? drive->port->firmware() : nullptr;
    teardownStack(*drive, false);
    drive->hidPath = hidPath;
    drive->hid = hid;
    ++drive->plugGeneration;
    // The volumes a dismount hid went with the old stack's volumes: the new stack starts with
    // every volume mounted, as at a plug, and hides what its own dismounts take away.
    drive->hiddenPartitions.clear();
    buildStack(*drive, std::move(firmware));
    raise(kDeviceArrival, diskClass, drive->diskPath);
    if (hadMedia)
        mountVolumes(*drive);
    return true;
}

// ---- volumes ----------------------------------------------------------------------------------

void Machine::mountVolumes(Drive& drive)
{
    drive.mediaPresent = true;
    for (const auto& p : placePartitions(drive.description, drive.media))
        if (p.description.kind != "msr" && !drive.hiddenPartitions.count(p.number))
            addVolume(drive, p.number, p.offset, p.length, p.description);
}

void Machine::addVolume(Drive& drive, uint32_t partitionNumber, uint64_t offset, uint64_t length,
                        const PartitionDescription& partition)
{
    Volume v;
    v.id = m_nextVolumeId++;
    v.partitionNumber = partitionNumber;
    v.offset = offset;
    v.length = length;
    v.fileSystem = partition.fileSystem;
    v.label = partition.label;
    v.freeBytes = std::min(partition.freeBytes.value_or(length), length);
    v.serial = stableHash(drive.description.name + "#serial" + std::to_string(offset));
    v.inVolumeClass = !drive.description.wholeMedia();
    v.instanceId = volumeInstanceId(drive.description.name, offset);
    v.guidName = volumeGuidName(drive.description.name, partitionNumber);
    v.letter = partition.noLetter ? 0 : assignLetter(drive, partitionNumber, partition.letter);
    v.folder = m_stateDirectory / "drives" / drive.description.name / ("partition-" + std::to_string(partitionNumber));
    v.deviceName = (drive.description.bus == Bus::Floppy ? L"\\Device\\FloppyVolume"
                    : drive.description.isCdRom()      ? L"\\Device\\CdRomVolume"
                    : drive.description.isNetwork()    ? L"\\Device\\NetworkShare"
                                                       : L"\\Device\\HarddiskVolume")
        + std::to_wstring(m_nextVolumeDevice++);
    v.layer = std::make_shared<VolumeLayer>(*this, drive.description.name, v.id);
    v.layer->setLower(drive.disk);
    m_names.addDevice(v.deviceName, v.layer);
    if (!drive.description.wholeMedia())
        m_names.addLink(L"\\Device\\Harddisk" + std::to_wstring(drive.diskNumber) + L"\\Partition" + std::to_wstring(partitionNumber),
                        v.deviceName);
    if (v.letter)
        m_names.addLink(L"\\GLOBAL??\\" + std::wstring(1, static_cast<wchar_t>(v.letter)) + L":", v.deviceName);
    m_names.addLink(NameTable::kernelName(v.guidName), v.deviceName);
    if (v.inVolumeClass)
        m_names.addLink(NameTable::kernelName(interfacePath(v.instanceId, kVolumeInterfaceClass)), v.deviceName);
    std::error_code ec;
    fs::create_directories(v.folder, ec);
    drive.volumes.push_back(v);
    topologyChanged();
    if (v.inVolumeClass)
        raise(kDeviceArrival, kVolumeInterfaceClass, interfacePath(v.instanceId, kVolumeInterfaceClass));
}

void Machine::removeVolume(Drive& drive, size_t index)
{
    Volume v = drive.volumes[index];
    drive.volumes.erase(drive.volumes.begin() + static_cast<long>(index));
    topologyChanged();
    m_names.removeDevice(v.layer);
    if (v.inVolumeClass)
        raise(kDeviceRemoveComplete, kVolumeInterfaceClass, interfacePath(v.instanceId, kVolumeInterfaceClass));
}

void Machine::removeVolumes(Drive& drive)
{
    while (!drive.volumes.empty())
        removeVolume(drive, drive.volumes.size() - 1);
    drive.mediaPresent = false;
}

// Re-reads the partitions: a volume whose place (offset and length) is unchanged stays, with
// its new file system and label; the others leave and the new ones arrive. A partition whose
// volume a disk driver holds dismounted stays away.
void Machine::refreshVolumes(Drive& drive)
{
    auto placed = placePartitions(drive.description, drive.media);
    std::erase_if(placed, [&](const PlacedPartition& p) { return p.description.kind == "msr" || drive.hiddenPartitions.count(p.number); });
    for (size_t i = drive.volumes.size(); i-- > 0;) {
        const Volume& v = drive.volumes[i];
        bool kept = std::any_of(placed.begin(), placed.end(),
                                [&](const PlacedPartition& p) { return p.offset == v.offset && p.length == v.length; });
        if (!kept)
            removeVolume(drive, i);
    }
    for (const auto& p : placed) {
        auto it = std::find_if(drive.volumes.begin(), drive.volumes.end(),
                               [&](const Volume& v) { return v.offset == p.offset && v.length == p.length; });
        if (it != drive.volumes.end()) {
            it->partitionNumber = p.number;
            it->fileSystem = p.description.fileSystem;
            it->label = p.description.label;
            it->freeBytes = std::min(p.description.freeBytes.value_or(p.length), p.length);
            continue;
        }
        addVolume(drive, p.number, p.offset, p.length, p.description);
    }
}

Machine::Volume* Machine::volumeById(Drive& drive, uint64_t id)
{
    for (auto& v : drive.volumes)
        if (v.id == id)
            return &v;
    return nullptr;
}

Machine::Volume* Machine::volumeByRoot(const std::wstring& rootPath, Drive** drive)
{
    std::wstring root = upperText(rootPath);
    if (root.size() < 2 || root[1] != L':' || root[0] < L'A' || root[0] > L'Z'
        || (root.size() > 2 && root.substr(2) != L"\\"))
        return nullptr;
    char letter = static_cast<char>(root[0]);
    for (auto& d : m_drives) {
        for (auto& v : d->volumes) {
            if (v.letter == letter) {
                if (drive)
                    *drive = d.get();
                return &v;
            }
        }
    }
    return nullptr;
}

// ---- the firmware's host ----------------------------------------------------------------------

bool Machine::DriveHost::buttonHeld() const
{
    std::lock_guard<std::mutex> lock(m_drive.buttonMutex);
    return m_drive.pressStart && m_machine.m_clock() < m_drive.releaseAt;
}

bool Machine::DriveHost::readButton()
{
    std::lock_guard<std::mutex> lock(m_drive.buttonMutex);
    ++m_drive.buttonReads;
    return m_drive.pressStart && m_machine.m_clock() < m_drive.releaseAt;
}

void Machine::DriveHost::firmwareStateChanged()
{
    json state = running ? running->saveState() : json::object();
    Guard lock(m_machine);
    m_drive.firmwareState = state;
    m_machine.saveDriveState(m_drive);
}

void Machine::DriveHost::hidePartitions(const std::set<uint32_t>& partitions)
{
    Guard lock(m_machine);
    if (!m_drive.plugged || partitions == m_drive.hiddenPartitions)
        return;
    m_drive.hiddenPartitions = partitions;
    // The volumes of the hidden partitions leave; the others that were away come back.
    if (m_drive.mediaPresent)
        m_machine.refreshVolumes(m_drive);
}

void Machine::DriveHost::powerStateChanged(PowerState state)
{
    static const char* names[] = {"active", "idle", "standby", "sleep"};
    Guard lock(m_machine);
    m_drive.firmwareState["powerState"] = names[static_cast<int>(state)];
}

// ---- device tree queries ----------------------------------------------------------------------

bool Machine::interfaces(const std::wstring& interfaceClass, std::vector<std::pair<std::wstring, std::wstring>>& list, uint32_t& error)
{
    if (auto fault = takeFault("interfaces", "", std::nullopt, false)) {
        waitFault(*fault);
        if ((error = fault->error) != 0)
            return false;
    }
    Guard lock(*this);
    list.clear();
    std::wstring wanted = upperText(interfaceClass);
    if (wanted == upperText(kVolumeInterfaceClass)) {
        for (const auto& node : m_nodes) {
            if (node.role != DeviceNode::Role::Disk)
                continue;
            Drive* d = findDrive(node.drive);
            for (const auto& v : d->volumes)
                if (v.inVolumeClass)
                    list.emplace_back(lowerText(interfacePath(v.instanceId, kVolumeInterfaceClass)), v.instanceId);
        }
        return true;
    }
    for (const auto& node : m_nodes)
        if (!node.interfaceClass.empty() && upperText(node.interfaceClass) == wanted)
            list.emplace_back(lowerText(interfacePath(node.instanceId, node.interfaceClass)), node.instanceId);
    return true;
}

bool Machine::node(const std::wstring& instanceId, NodeInfo& info, uint32_t& error)
{
    std::wstring wanted = upperText(instanceId);
    std::string driveName;
    {
        Guard lock(*this);
        for (const auto& node : m_nodes)
            if (upperText(node.instanceId) == wanted)
                driveName = node.drive;
    }
    if (auto fault = takeFault("node", driveName, std::nullopt, false)) {
        waitFault(*fault);
        if ((error = fault->error) != 0)
            return false;
    }
    Guard lock(*this);
    for (const auto& node : m_nodes) {
        if (upperText(node.instanceId) == wanted) {
            info = {node.instanceId, node.parentId, node.pdoName, node.friendlyName};
            // A friendly name written by the installer stands for the built one.
            auto written = m_properties.property(node.instanceId, "FriendlyName");
            if (written && written->type == DeviceValue::Type::String)
                info.friendlyName = written->text;
            return true;
        }
    }
    for (const auto& d : m_drives) {
        for (const auto& v : d->volumes) {
            if (upperText(v.instanceId) == wanted) {
                info = {v.instanceId, L"ROOT\\VOLMGR\\0000", L"", L"Generic volume"};
                return true;
            }
        }
    }
    error = kErrorFileNotFound;
    return false;
}

bool Machine::logicalDrives(std::string& letters, uint32_t& error)
{
    if (auto fault = takeFault("logicalDrives", "", std::nullopt, false)) {
        waitFault(*fault);
        if ((error = fault->error) != 0)
            return false;
    }
    Guard lock(*this);
    letters.clear();
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (volumeByRoot(std::wstring(1, static_cast<wchar_t>(letter)) + L":", nullptr))
            letters += letter;
    error = 0;
    return true;
}

uint32_t Machine::driveType(const std::wstring& rootPath)
{
    Guard lock(*this);
    Drive* drive = nullptr;
    if (!volumeByRoot(rootPath, &drive))
        return static_cast<uint32_t>(DriveType::NoRootDirectory);
    const DriveDescription& d = drive->description;
    if (d.isNetwork())
        return static_cast<uint32_t>(DriveType::Remote);
    if (d.isCdRom())
        return static_cast<uint32_t>(DriveType::CdRom);
    if (d.driveType == "removable" || (d.driveType.empty() && d.bus == Bus::Floppy))
        return static_cast<uint32_t>(DriveType::Removable);
    return static_cast<uint32_t>(DriveType::Fixed);
}

bool Machine::volumeInformation(const std::wstring& rootPath, VolumeInfo& info, uint32_t& error)
{
    std::string driveName;
    {
        Guard lock(*this);
        Drive* drive = nullptr;
        if (!volumeByRoot(rootPath, &drive)) {
            error = kErrorPathNotFound;
            return false;
        }
        driveName = drive->description.name;
    }
    if (auto fault = takeFault("volumeInformation", driveName, std::nullopt, false)) {
        waitFault(*fault);
        if ((error = fault->error) != 0)
            return false;
    }
    Guard lock(*this);
    Drive* drive = nullptr;
    Volume* volume = volumeByRoot(rootPath, &drive);
    if (!volume || volume->offline) {
        error = kErrorNotReady;
        return false;
    }
    if (volume->lockedBy != 0) {
        error = kErrorAccessDenied;
        return false;
    }
    if (volume->fileSystem.empty()) {
        error = kErrorUnrecognizedVolume;
        return false;
    }
    volume->mounted = true;
    info.label = volume->label;
    info.fileSystem = volume->fileSystem;
    info.serialNumber = volume->serial;
    info.freeBytes = volume->freeBytes;
    info.totalBytes = volume->length;
    info.folder = volume->folder;
    error = kErrorSuccess;
    return true;
}

bool Machine::setVolumeLabel(const std::wstring& rootPath, const std::string& label, const Caller& caller, uint32_t& error)
{
    Guard lock(*this);
    Drive* drive = nullptr;
    Volume* volume = volumeByRoot(rootPath, &drive);
    if (!volume) {
        error = kErrorFileNotFound;
        return false;
    }
    if (!isAdministrator(caller)) {
        error = kErrorAccessDenied;
        return false;
    }
    if (label.size() > 32 || label.find_first_of("\\/:*?\"<>|") != std::string::npos) {
        error = kErrorInvalidName;
        return false;
    }
    if (volume->offline || volume->fileSystem.empty()) {
        error = kErrorNotReady;
        return false;
    }
    volume->label = label;
    for (auto& p : placePartitions(drive->description, drive->media))
        if (p.offset == volume->offset && p.number >= 1 && p.number <= drive->media.partitions.size())
            drive->media.partitions[p.number - 1].label = label;
    if (drive->description.wholeMedia() && !drive->media.partitions.empty())
        drive->media.partitions[0].label = label;
    saveDriveState(*drive);
    error = kErrorSuccess;
    return true;
}

} // namespace nsh::simulator
