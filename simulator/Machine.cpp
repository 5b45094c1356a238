// The machine's state and the answers to every call. Windows facts kept here: disk numbers are
// the lowest free ones, letters C for the system disk and the lowest free from D on arrival,
// arrival raises the disk before its volumes and removal the volumes before the disk, a volume
// lock is refused while another handle is open, a forced dismount leaves other handles unable to
// reach the file system, and the request structures have their 64-bit layouts.
#include "simulator/Machine.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceErrors.h"
#include "platform/paths/RuntimePaths.h"
#include "simulator/Bytes.h"
#include "simulator/MachineFile.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace nsh::simulator {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nsh::device;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kFileDeviceDisk = 7;
constexpr uint32_t kNoPartition = 0xFFFFFFFF;
constexpr uint32_t kErrorUnrecognizedVolume = 1005;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kAllAccess = kFileReadData | kFileWriteData | kFileReadAttributes | kSynchronize;

std::wstring upper(std::wstring_view text)
{
    std::wstring result(text);
    for (auto& c : result)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return result;
}

std::wstring lower(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::string narrow(const std::wstring& text)
{
    std::string result;
    for (wchar_t c : text)
        result += c < 0x80 ? static_cast<char>(c) : '?';
    return result;
}

uint64_t defaultLength(Bus bus)
{
    return bus == Bus::Floppy ? 1474560ull : 500107862016ull;
}

struct PlacedPartition {
    uint32_t number = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    PartitionDescription description;
};

// Partitions start at 1 MiB and follow each other on 1 MiB boundaries; a GPT disk keeps its last
// MiB for the backup table. A partition that does not fit is cut to the room left, or left out.
std::vector<PlacedPartition> placePartitions(const MediaDescription& media, Bus bus)
{
    std::vector<PlacedPartition> placed;
    uint64_t length = media.length ? media.length : defaultLength(bus);
    if (bus == Bus::Floppy) {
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
        if (offset >= end)
            break;
        uint64_t size = p.length == 0 || p.length > end - offset ? end - offset : p.length;
        placed.push_back({number++, offset, size, p});
        offset = (offset + size + kMiB - 1) / kMiB * kMiB;
    }
    return placed;
}

uint8_t mbrType(const std::string& fileSystem)
{
    if (fileSystem == "FAT32")
        return 0x0C;
    if (fileSystem == "FAT")
        return 0x06;
    return 0x07; // NTFS, exFAT and raw partitions
}

// A state file is written beside and renamed over the old one, so it is never half-written.
bool writeJsonAtomically(const fs::path& file, const json& value)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << value.dump(2) << '\n';
        if (!out)
            return false;
    }
    fs::rename(temporary, file, ec);
    return !ec;
}

} // namespace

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
    bool offline = false;
    bool mounted = true;
    uint64_t lockedBy = 0;
    uint32_t mountGeneration = 0;
    fs::path folder;
};

class Machine::DriveHost : public FirmwareHost {
public:
    DriveHost(Machine& machine, Drive& drive) : m_machine(machine), m_drive(drive) {}
    bool buttonHeld() const override;
    std::chrono::steady_clock::time_point now() const override { return m_machine.m_clock(); }
    void firmwareStateChanged() override;

private:
    Machine& m_machine;
    Drive& m_drive;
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
    MediaDescription media;
    json firmwareState = json::object();
    std::vector<Volume> volumes;
    std::unique_ptr<DriveHost> host;
    std::unique_ptr<DriveFirmware> firmware;
    bool inUse = false;
    std::optional<std::chrono::steady_clock::time_point> pressStart;
    std::chrono::steady_clock::time_point releaseAt{};
    uint32_t presses = 0;
    double lastHoldSeconds = 0;
};

struct Machine::Handle {
    enum class Kind { Disk, Volume, Hid };
    uint64_t id = 0;
    Kind kind = Kind::Disk;
    std::string drive;
    uint64_t volumeId = 0;
    uint32_t plugGeneration = 0;
    uint32_t mountGeneration = 0;
    uint32_t access = 0;
    uint32_t share = 0;
    Caller caller;
    bool preventsRemoval = false;
};

bool Machine::DriveHost::buttonHeld() const
{
    return m_drive.pressStart && m_machine.m_clock() < m_drive.releaseAt;
}

void Machine::DriveHost::firmwareStateChanged()
{
    if (m_drive.firmware)
        m_drive.firmwareState = m_drive.firmware->saveState();
    m_machine.saveDriveState(m_drive);
}

Machine::Machine(MachineDescription description, fs::path stateDirectory, Clock clock)
    : m_description(std::move(description)), m_stateDirectory(std::move(stateDirectory)), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
    m_sleeper = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    m_faults = m_description.faults;
    m_session = m_description.session;
    if (!m_session.uid)
        m_session.uid = static_cast<uint32_t>(getuid());
    if (m_session.userName.empty()) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(*m_session.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            m_session.userName = found->pw_name;
        else
            m_session.userName = "user" + std::to_string(*m_session.uid);
    }
    m_nodes = machineNodes();
    for (const auto& d : m_description.drives) {
        auto drive = std::make_unique<Drive>();
        drive->description = d;
        drive->host = std::make_unique<DriveHost>(*this, *drive);
        drive->inUse = std::find(m_description.inUse.begin(), m_description.inUse.end(), d.name) != m_description.inUse.end();
        m_drives.push_back(std::move(drive));
    }
}

Machine::~Machine() = default;

void Machine::setEventSink(EventSink sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

void Machine::setSessionListener(std::function<void(const SessionDescription&)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionListener = std::move(listener);
}

void Machine::setSleeper(Sleeper sleeper)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeper = std::move(sleeper);
}

bool Machine::isAdministrator(const Caller& caller)
{
    return paths::isSystemAccount(caller.uid);
}

SessionDescription Machine::session() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session;
}

bool Machine::start(std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& drive : m_drives) {
        if (!isKnownFirmware(drive->description.firmware)) {
            error = "drive \"" + drive->description.name + "\": unknown firmware model \"" + drive->description.firmware + "\"";
            return false;
        }
        if (!loadDriveState(*drive, error))
            return false;
    }
    for (auto& drive : m_drives) {
        if (drive->description.plugged && !attach(*drive, error))
            return false;
    }
    return true;
}

Machine::Drive* Machine::findDrive(const std::string& name)
{
    for (auto& d : m_drives)
        if (d->description.name == name)
            return d.get();
    return nullptr;
}

const Machine::Drive* Machine::findDrive(const std::string& name) const
{
    for (const auto& d : m_drives)
        if (d->description.name == name)
            return d.get();
    return nullptr;
}

// ---- lasting state ----------------------------------------------------------------------------

bool Machine::loadDriveState(Drive& drive, std::string& error)
{
    fs::path file = m_stateDirectory / "drives" / (drive.description.name + ".json");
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
    fs::path file = m_stateDirectory / "drives" / (drive.description.name + ".json");
    writeJsonAtomically(file, json{{"media", mediaToJson(drive.media)}, {"firmware", drive.firmwareState}});
}

bool Machine::writeMedia(const std::string& name, const MediaDescription& media, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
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

// ---- attach, detach, volumes ------------------------------------------------------------------

uint32_t Machine::lowestFreeDiskNumber() const
{
    for (uint32_t n = 0;; ++n) {
        bool taken = false;
        for (const auto& d : m_drives)
            taken = taken || (d->plugged && d->diskNumber == static_cast<int>(n));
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

void Machine::raise(uint32_t type, const std::wstring& interfaceClass, const std::wstring& path)
{
    if (m_sink)
        m_sink(json{{"event", "device"}, {"type", type}, {"class", narrow(interfaceClass)}, {"path", narrow(path)}});
}

void Machine::raiseSession(uint32_t type)
{
    if (m_sink)
        m_sink(json{{"event", "session"}, {"type", type}, {"sessionId", m_session.id}});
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
    drive.diskNumber = drive.description.bus == Bus::Floppy ? 0 : static_cast<int>(lowestFreeDiskNumber());
    auto nodes = driveNodes(drive.description, m_nextPdo++);
    DriveIdentity identity{drive.description.name, drive.description.bus, drive.description.vendor,
                           drive.description.product, drive.description.serial, drive.description.revision, drive.media.length};
    drive.firmware = makeFirmware(drive.description.firmware, identity, *drive.host);
    if (drive.firmware)
        drive.firmware->loadState(drive.firmwareState);
    for (auto& node : nodes) {
        m_nodes.push_back(node);
        if (node.role == DeviceNode::Role::Disk) {
            drive.diskInstanceId = node.instanceId;
            drive.diskPath = interfacePath(node.instanceId, node.interfaceClass);
            drive.pdoName = node.pdoName;
        }
    }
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
    if (drive.firmware)
        drive.firmwareState = drive.firmware->saveState();
    drive.firmware.reset();
    drive.plugged = false;
    drive.mediaPresent = false;
    drive.diskNumber = -1;
    drive.pressStart.reset();
    saveDriveState(drive);
}

void Machine::mountVolumes(Drive& drive)
{
    drive.mediaPresent = true;
    for (const auto& p : placePartitions(drive.media, drive.description.bus))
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
    v.inVolumeClass = drive.description.bus != Bus::Floppy;
    v.instanceId = volumeInstanceId(drive.description.name, offset);
    v.guidName = volumeGuidName(drive.description.name, partitionNumber);
    v.letter = assignLetter(drive, partitionNumber, partition.letter);
    v.folder = m_stateDirectory / "drives" / drive.description.name / ("partition-" + std::to_string(partitionNumber));
    std::error_code ec;
    fs::create_directories(v.folder, ec);
    drive.volumes.push_back(v);
    if (v.inVolumeClass)
        raise(kDeviceArrival, kVolumeInterfaceClass, interfacePath(v.instanceId, kVolumeInterfaceClass));
}

void Machine::removeVolume(Drive& drive, size_t index)
{
    Volume v = drive.volumes[index];
    drive.volumes.erase(drive.volumes.begin() + static_cast<long>(index));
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
// its new file system and label; the others leave and the new ones arrive.
void Machine::refreshVolumes(Drive& drive)
{
    auto placed = placePartitions(drive.media, drive.description.bus);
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

// ---- control of the machine -------------------------------------------------------------------

bool Machine::plug(const std::string& name, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    return attach(*drive, error);
}

bool Machine::unplug(const std::string& name, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    if (!drive->plugged) {
        error = "drive \"" + name + "\" is not plugged in";
        return false;
    }
    detach(*drive);
    return true;
}

bool Machine::press(const std::string& name, double holdSeconds, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    if (!drive->description.button) {
        error = "drive \"" + name + "\" has no button";
        return false;
    }
    if (!drive->plugged) {
        error = "drive \"" + name + "\" is not plugged in";
        return false;
    }
    if (!(holdSeconds >= 0 && holdSeconds <= 600)) {
        error = "the hold time must be from 0 to 600 seconds";
        return false;
    }
    auto now = m_clock();
    drive->pressStart = now;
    drive->releaseAt = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(holdSeconds));
    ++drive->presses;
    drive->lastHoldSeconds = holdSeconds;
    return true;
}

bool Machine::isButtonHeld(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Drive* drive = findDrive(name);
    return drive && drive->host->buttonHeld();
}

bool Machine::changeSession(const std::string& action, std::string& error)
{
    static const std::map<std::string, std::pair<const char*, uint32_t>> actions = {
        {"lock", {"locked", kSessionLock}},         {"unlock", {"active", kSessionUnlock}},
        {"logoff", {"loggedoff", kSessionLogoff}},  {"logon", {"active", kSessionLogon}},
        {"connect", {"active", kSessionConsoleConnect}}, {"disconnect", {"disconnected", kSessionConsoleDisconnect}},
    };
    auto it = actions.find(action);
    if (it == actions.end()) {
        error = "unknown session action \"" + action + "\" (lock, unlock, logoff, logon, connect, disconnect)";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_session.state = it->second.first;
    if (m_sessionListener)
        m_sessionListener(m_session);
    raiseSession(it->second.second);
    return true;
}

void Machine::addFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!fault.firmware.empty()) {
        if (Drive* drive = findDrive(fault.drive); drive && drive->firmware)
            drive->firmware->armFault(fault.firmware, fault.times);
        return;
    }
    m_faults.push_back(fault);
}

void Machine::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    for (auto& d : m_drives) {
        d->inUse = false;
        if (d->firmware)
            d->firmware->clearFaults();
    }
}

bool Machine::setInUse(const std::string& name, bool inUse, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    drive->inUse = inUse;
    return true;
}

uint32_t Machine::takeFault(Lock& lock, const std::string& call, const std::string& drive, std::optional<uint32_t> code)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!it->firmware.empty() || (!it->call.empty() && it->call != call) || (!it->drive.empty() && it->drive != drive)
            || (it->code && (!code || *it->code != *code)))
            continue;
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0)
            m_faults.erase(it);
        if (fault.delayMs > 0) {
            auto sleeper = m_sleeper;
            lock.unlock();
            sleeper(std::chrono::milliseconds(fault.delayMs));
            lock.lock();
        }
        return fault.error;
    }
    return 0;
}

// ---- status -----------------------------------------------------------------------------------

json Machine::driveStatus(const Drive& d) const
{
    json volumes = json::array();
    for (const auto& v : d.volumes) {
        volumes.push_back(json{{"partition", v.partitionNumber},
                               {"letter", v.letter ? std::string(1, v.letter) : std::string()},
                               {"label", v.label},
                               {"fileSystem", v.fileSystem},
                               {"offset", v.offset},
                               {"length", v.length},
                               {"freeBytes", v.freeBytes},
                               {"path", v.inVolumeClass ? narrow(interfacePath(v.instanceId, kVolumeInterfaceClass)) : ""},
                               {"locked", v.lockedBy != 0},
                               {"mounted", v.mounted},
                               {"offline", v.offline},
                               {"folder", v.folder.string()}});
    }
    size_t handles = 0;
    for (const auto& [id, h] : m_handles)
        handles += h->drive == d.description.name ? 1 : 0;
    json status{{"name", d.description.name},
                {"bus", busName(d.description.bus)},
                {"plugged", d.plugged},
                {"mediaPresent", d.mediaPresent},
                {"system", d.description.system},
                {"serial", d.description.serial},
                {"firmware", d.description.firmware},
                {"inUse", d.inUse},
                {"openHandles", handles},
                {"volumes", volumes}};
    if (d.description.bus == Bus::Usb) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X", d.description.vendorId);
        status["vendorId"] = ids;
        std::snprintf(ids, sizeof ids, "%04X", d.description.productId);
        status["productId"] = ids;
    }
    if (d.plugged) {
        status["diskNumber"] = d.diskNumber;
        status["diskPath"] = narrow(d.diskPath);
        status["instanceId"] = narrow(d.diskInstanceId);
        status["pdoName"] = narrow(d.pdoName);
        if (d.firmware)
            status["firmwareState"] = d.firmware->describe();
    }
    if (d.description.button)
        status["button"] = json{{"held", d.host->buttonHeld()}, {"presses", d.presses}, {"lastHoldSeconds", d.lastHoldSeconds}};
    return status;
}

json Machine::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    json drives = json::array();
    for (const auto& d : m_drives)
        drives.push_back(driveStatus(*d));
    return json{{"windowsVersion", m_description.windowsVersion},
                {"ansiCodePage", m_description.ansiCodePage},
                {"session", json{{"id", m_session.id}, {"userName", m_session.userName}, {"uid", m_session.uid.value_or(0)},
                                 {"state", m_session.state}}},
                {"faults", m_faults.size()},
                {"drives", drives}};
}

// ---- device tree ------------------------------------------------------------------------------

bool Machine::interfaces(const std::wstring& interfaceClass, std::vector<std::pair<std::wstring, std::wstring>>& list, uint32_t& error)
{
    Lock lock(m_mutex);
    if ((error = takeFault(lock, "interfaces", "", std::nullopt)) != 0)
        return false;
    list.clear();
    std::wstring wanted = upper(interfaceClass);
    if (wanted == upper(kVolumeInterfaceClass)) {
        for (const auto& node : m_nodes) {
            if (node.role != DeviceNode::Role::Disk)
                continue;
            Drive* d = findDrive(node.drive);
            for (const auto& v : d->volumes)
                if (v.inVolumeClass)
                    list.emplace_back(lower(interfacePath(v.instanceId, kVolumeInterfaceClass)), v.instanceId);
        }
        return true;
    }
    for (const auto& node : m_nodes)
        if (!node.interfaceClass.empty() && upper(node.interfaceClass) == wanted)
            list.emplace_back(lower(interfacePath(node.instanceId, node.interfaceClass)), node.instanceId);
    return true;
}

bool Machine::node(const std::wstring& instanceId, NodeInfo& info, uint32_t& error)
{
    Lock lock(m_mutex);
    std::wstring wanted = upper(instanceId);
    std::string driveName;
    for (const auto& node : m_nodes)
        if (upper(node.instanceId) == wanted)
            driveName = node.drive;
    if ((error = takeFault(lock, "node", driveName, std::nullopt)) != 0)
        return false;
    for (const auto& node : m_nodes) {
        if (upper(node.instanceId) == wanted) {
            info = {node.instanceId, node.parentId, node.pdoName, node.friendlyName};
            return true;
        }
    }
    for (const auto& d : m_drives) {
        for (const auto& v : d->volumes) {
            if (upper(v.instanceId) == wanted) {
                info = {v.instanceId, L"ROOT\\VOLMGR\\0000", L"", L"Generic volume"};
                return true;
            }
        }
    }
    error = kErrorFileNotFound;
    return false;
}

// ---- handles ----------------------------------------------------------------------------------

Machine::Volume* Machine::volumeById(Drive& drive, uint64_t id)
{
    for (auto& v : drive.volumes)
        if (v.id == id)
            return &v;
    return nullptr;
}

Machine::Volume* Machine::volumeByRoot(const std::wstring& rootPath, Drive** drive)
{
    std::wstring root = upper(rootPath);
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

bool Machine::resolvePath(const std::wstring& rawPath, Handle& target, uint32_t& error)
{
    std::wstring path = upper(rawPath);
    if (path.size() > 4 && path.back() == L'\\')
        path.pop_back();
    auto setVolume = [&](Drive& d, const Volume& v) {
        target.kind = Handle::Kind::Volume;
        target.drive = d.description.name;
        target.volumeId = v.id;
        target.plugGeneration = d.plugGeneration;
        target.mountGeneration = v.mountGeneration;
        return true;
    };
    if (path.size() == 6 && path.rfind(L"\\\\.\\", 0) == 0 && path[5] == L':') {
        Drive* d = nullptr;
        if (Volume* v = volumeByRoot(path.substr(4), &d))
            return setVolume(*d, *v);
        error = kErrorFileNotFound;
        return false;
    }
    static const std::wstring physical = L"\\\\.\\PHYSICALDRIVE";
    if (path.rfind(physical, 0) == 0 && path.size() > physical.size() && path.size() <= physical.size() + 3) {
        std::wstring digits = path.substr(physical.size());
        if (digits.find_first_not_of(L"0123456789") == std::wstring::npos) {
            int number = std::stoi(digits);
            for (auto& d : m_drives) {
                if (d->plugged && d->description.bus != Bus::Floppy && d->diskNumber == number) {
                    target.kind = Handle::Kind::Disk;
                    target.drive = d->description.name;
                    target.plugGeneration = d->plugGeneration;
                    return true;
                }
            }
        }
        error = kErrorFileNotFound;
        return false;
    }
    for (auto& d : m_drives) {
        for (auto& v : d->volumes) {
            if ((v.inVolumeClass && upper(interfacePath(v.instanceId, kVolumeInterfaceClass)) == path) || upper(v.guidName) == path)
                return setVolume(*d, v);
        }
    }
    for (const auto& node : m_nodes) {
        if (node.interfaceClass.empty() || upper(interfacePath(node.instanceId, node.interfaceClass)) != path)
            continue;
        Drive* d = findDrive(node.drive);
        if (!d)
            break;
        target.kind = node.role == DeviceNode::Role::Hid ? Handle::Kind::Hid : Handle::Kind::Disk;
        target.drive = d->description.name;
        target.plugGeneration = d->plugGeneration;
        return true;
    }
    error = kErrorFileNotFound;
    return false;
}

size_t Machine::otherHandles(const Handle& handle) const
{
    size_t count = 0;
    for (const auto& [id, h] : m_handles)
        if (id != handle.id && h->kind == handle.kind && h->drive == handle.drive && h->volumeId == handle.volumeId
            && h->plugGeneration == handle.plugGeneration)
            ++count;
    return count;
}

uint64_t Machine::open(const std::wstring& path, uint32_t access, uint32_t share, const Caller& caller, uint32_t& error)
{
    Lock lock(m_mutex);
    Handle target;
    if (!resolvePath(path, target, error))
        return 0;
    if ((error = takeFault(lock, "open", target.drive, std::nullopt)) != 0)
        return 0;
    target = Handle{};
    if (!resolvePath(path, target, error))
        return 0;

    // Disks and volumes give read and write access only to the administrators; anyone else gets
    // a handle for queries when they ask for no more than that.
    uint32_t wanted = 0;
    if (access & (kMaximumAllowed | kGenericAll))
        wanted = kAllAccess;
    if (access & kGenericRead)
        wanted |= kFileReadData | kFileReadAttributes | kSynchronize;
    if (access & kGenericWrite)
        wanted |= kFileWriteData | kSynchronize;
    wanted |= access & (kFileReadData | kFileWriteData | kFileReadAttributes | kSynchronize);
    if (target.kind != Handle::Kind::Hid && !isAdministrator(caller)) {
        bool asksData = (access & (kGenericRead | kGenericWrite | kGenericAll | kFileReadData | kFileWriteData)) != 0;
        if (asksData) {
            error = kErrorAccessDenied;
            return 0;
        }
        wanted &= kFileReadAttributes | kSynchronize;
    }

    Drive* drive = findDrive(target.drive);
    if (target.kind == Handle::Kind::Volume) {
        Volume* v = volumeById(*drive, target.volumeId);
        if (v->lockedBy != 0) {
            error = kErrorAccessDenied;
            return 0;
        }
        v->mounted = true;
    }
    // Share modes: a handle that reads or writes needs the others to share that, and they it.
    for (const auto& [id, h] : m_handles) {
        if (h->kind != target.kind || h->drive != target.drive || h->volumeId != target.volumeId
            || h->plugGeneration != target.plugGeneration)
            continue;
        bool conflict = ((wanted & kFileReadData) && !(h->share & kFileShareRead))
            || ((wanted & kFileWriteData) && !(h->share & kFileShareWrite))
            || ((h->access & kFileReadData) && !(share & kFileShareRead))
            || ((h->access & kFileWriteData) && !(share & kFileShareWrite));
        if (conflict) {
            error = kErrorSharingViolation;
            return 0;
        }
    }
    auto handle = std::make_unique<Handle>(target);
    handle->id = m_nextHandle++;
    handle->access = wanted;
    handle->share = share;
    handle->caller = caller;
    uint64_t id = handle->id;
    m_handles.emplace(id, std::move(handle));
    error = kErrorSuccess;
    return id;
}

void Machine::close(uint64_t handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handles.find(handle);
    if (it == m_handles.end())
        return;
    // Closing the handle that holds a lock ends the lock.
    if (Drive* d = findDrive(it->second->drive))
        for (auto& v : d->volumes)
            if (v.lockedBy == handle)
                v.lockedBy = 0;
    m_handles.erase(it);
}

// ---- control requests -------------------------------------------------------------------------

namespace {

ControlReply failure(uint32_t error)
{
    ControlReply reply;
    reply.error = error;
    return reply;
}

ControlReply success(std::vector<uint8_t> out = {})
{
    ControlReply reply;
    reply.ok = true;
    reply.out = std::move(out);
    return reply;
}

bool isFileSystemControl(uint32_t code)
{
    return (code >> 16) == 0x9;
}

// Requests that change a volume's or a disk's state: they need read and write access.
bool isManagementRequest(uint32_t code)
{
    switch (code) {
    case kFsctlLockVolume:
    case kFsctlUnlockVolume:
    case kFsctlDismountVolume:
    case kIoctlVolumeOffline:
    case kIoctlVolumeOnline:
    case kIoctlStorageMediaRemoval:
    case kIoctlStorageEjectMedia:
        return true;
    default:
        return false;
    }
}

std::vector<uint8_t> deviceNumber(uint32_t number, uint32_t partition)
{
    std::vector<uint8_t> out(12, 0);
    putU32(out, 0, kFileDeviceDisk);
    putU32(out, 4, number);
    putU32(out, 8, partition);
    return out;
}

// The GPT partition type of basic data, as its bytes lie in memory.
const uint8_t kBasicDataType[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

void putGuid(std::vector<uint8_t>& out, size_t at, const std::string& seed)
{
    for (int i = 0; i < 4; ++i)
        putU32(out, at + 4 * i, stableHash(seed + "#" + std::to_string(i)));
}

} // namespace

ControlReply Machine::control(uint64_t handleId, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                              const std::vector<uint8_t>& dataOut, uint32_t dataInSize)
{
    Lock lock(m_mutex);
    auto it = m_handles.find(handleId);
    if (it == m_handles.end())
        return failure(kErrorInvalidHandle);
    std::string driveName = it->second->drive;
    if (uint32_t error = takeFault(lock, "control", driveName, code); error != 0)
        return failure(error);
    it = m_handles.find(handleId);
    if (it == m_handles.end())
        return failure(kErrorInvalidHandle);
    Handle& handle = *it->second;
    Drive* drive = findDrive(handle.drive);
    if (!drive || !drive->plugged || drive->plugGeneration != handle.plugGeneration)
        return failure(kErrorDeviceNotConnected);

    uint32_t required = requiredAccessBits(code);
    if (isManagementRequest(code))
        required = 3;
    if (((required & 1) && !(handle.access & kFileReadData)) || ((required & 2) && !(handle.access & kFileWriteData)))
        return failure(kErrorAccessDenied);

    switch (handle.kind) {
    case Handle::Kind::Disk:
        return diskControl(handle, *drive, code, in, outSize, dataOut, dataInSize);
    case Handle::Kind::Volume: {
        Volume* volume = volumeById(*drive, handle.volumeId);
        if (!volume)
            return failure(kErrorDeviceNotConnected);
        return volumeControl(handle, *drive, *volume, code, in, outSize, dataOut, dataInSize);
    }
    case Handle::Kind::Hid:
        break;
    }
    return failure(kErrorInvalidFunction);
}

ControlReply Machine::diskControl(Handle& handle, Drive& drive, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                                  const std::vector<uint8_t>& dataOut, uint32_t dataInSize)
{
    bool floppy = drive.description.bus == Bus::Floppy;
    switch (code) {
    case kIoctlStorageGetDeviceNumber:
        if (outSize < 12)
            return failure(kErrorInsufficientBuffer);
        return success(deviceNumber(static_cast<uint32_t>(drive.diskNumber), floppy ? kNoPartition : 0));
    case kIoctlDiskGetLengthInfo: {
        if (!drive.mediaPresent)
            return failure(kErrorNotReady);
        if (outSize < 8)
            return failure(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(8, 0);
        putU64(out, 0, drive.media.length);
        return success(out);
    }
    case kIoctlDiskGetDriveLayout: {
        if (!drive.mediaPresent)
            return failure(kErrorNotReady);
        auto placed = placePartitions(drive.media, drive.description.bus);
        size_t entries = drive.media.style == "MBR" ? 4 : std::max<size_t>(placed.size(), 1);
        size_t size = 8 + 32 * entries;
        if (outSize < size)
            return failure(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(size, 0);
        putU32(out, 0, static_cast<uint32_t>(entries));
        putU32(out, 4, stableHash(drive.description.name + "#signature"));
        for (size_t i = 0; i < placed.size() && i < entries; ++i) {
            size_t at = 8 + 32 * i;
            putU64(out, at, placed[i].offset);
            putU64(out, at + 8, placed[i].length);
            putU32(out, at + 16, static_cast<uint32_t>(placed[i].offset / 512));
            putU32(out, at + 20, placed[i].number);
            putU8(out, at + 24, mbrType(placed[i].description.fileSystem));
            putU8(out, at + 25, drive.description.system && placed[i].number == 1 ? 1 : 0);
            putU8(out, at + 26, 1);
        }
        return success(out);
    }
    case kIoctlDiskGetDriveLayoutEx: {
        if (!drive.mediaPresent)
            return failure(kErrorNotReady);
        auto placed = placePartitions(drive.media, drive.description.bus);
        bool gpt = drive.media.style == "GPT";
        size_t entries = gpt ? placed.size() : 4;
        size_t size = 48 + 144 * entries;
        if (outSize < size)
            return failure(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(size, 0);
        putU32(out, 0, gpt ? 1 : 0);
        putU32(out, 4, static_cast<uint32_t>(entries));
        if (gpt) {
            putGuid(out, 8, drive.description.name + "#disk");
            putU64(out, 24, 17408);
            putU64(out, 32, drive.media.length > 2 * 17408 ? drive.media.length - 2 * 17408 : 0);
            putU32(out, 40, 128);
        } else {
            putU32(out, 8, stableHash(drive.description.name + "#signature"));
        }
        for (size_t i = 0; i < placed.size() && i < entries; ++i) {
            size_t at = 48 + 144 * i;
            putU32(out, at, gpt ? 1 : 0);
            putU64(out, at + 8, placed[i].offset);
            putU64(out, at + 16, placed[i].length);
            putU32(out, at + 24, placed[i].number);
            if (gpt) {
                putBytes(out, at + 32, kBasicDataType, sizeof kBasicDataType);
                putGuid(out, at + 48, drive.description.name + "#partition" + std::to_string(placed[i].number));
                const std::string& label = placed[i].description.label;
                for (size_t c = 0; c < label.size() && c < 36; ++c)
                    putU16(out, at + 72 + 2 * c, static_cast<uint8_t>(label[c]));
            } else {
                putU8(out, at + 32, mbrType(placed[i].description.fileSystem));
                putU8(out, at + 33, drive.description.system && placed[i].number == 1 ? 1 : 0);
                putU8(out, at + 34, 1);
                putU32(out, at + 36, static_cast<uint32_t>(placed[i].offset / 512));
            }
        }
        return success(out);
    }
    case kIoctlDiskUpdateProperties: {
        if (!drive.mediaPresent)
            return failure(kErrorNotReady);
        std::string error;
        if (!loadDriveState(drive, error))
            return failure(kErrorIoDevice);
        refreshVolumes(drive);
        return success();
    }
    case kIoctlStorageMediaRemoval:
        if (in.size() < 1)
            return failure(kErrorInvalidParameter);
        handle.preventsRemoval = in[0] != 0;
        return success();
    case kIoctlStorageEjectMedia:
        return eject(handle, drive);
    case kIoctlDiskVerify: {
        if (in.size() < 12)
            return failure(kErrorInvalidParameter);
        if (!drive.mediaPresent || !drive.firmware)
            return failure(kErrorNotReady);
        BlockRequest request;
        request.operation = BlockOperation::Verify;
        request.offset = getU64(in, 0);
        request.length = getU32(in, 8);
        BlockResult result = drive.firmware->blockRequest(request);
        if (result.outcome == Outcome::TimedOut)
            return failure(kErrorSemTimeout);
        if (result.outcome == Outcome::NoDevice)
            return failure(kErrorDeviceNotConnected);
        return result.error ? failure(result.error) : success();
    }
    case kIoctlScsiPassThrough:
    case kIoctlScsiPassThroughDirect:
    case kIoctlAtaPassThrough:
    case kIoctlAtaPassThroughDirect:
        return passThrough(drive, code, in, outSize, dataOut, dataInSize);
    default:
        return failure(kErrorInvalidFunction);
    }
}

ControlReply Machine::volumeControl(Handle& handle, Drive& drive, Volume& volume, uint32_t code, const std::vector<uint8_t>& in,
                                    uint32_t outSize, const std::vector<uint8_t>& dataOut, uint32_t dataInSize)
{
    bool floppy = drive.description.bus == Bus::Floppy;
    bool holdsLock = volume.lockedBy == handle.id;
    // After a forced dismount or offline, other handles no longer reach the file system.
    if (isFileSystemControl(code) && !holdsLock && (volume.offline || handle.mountGeneration != volume.mountGeneration))
        return failure(kErrorNotReady);
    switch (code) {
    case kIoctlStorageGetDeviceNumber:
        if (outSize < 12)
            return failure(kErrorInsufficientBuffer);
        return success(deviceNumber(static_cast<uint32_t>(drive.diskNumber), floppy ? kNoPartition : volume.partitionNumber));
    case kIoctlDiskGetLengthInfo: {
        if (outSize < 8)
            return failure(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(8, 0);
        putU64(out, 0, volume.length);
        return success(out);
    }
    case kIoctlVolumeGetVolumeDiskExtents: {
        if (outSize < 32)
            return failure(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(32, 0);
        putU32(out, 0, 1);
        putU32(out, 8, static_cast<uint32_t>(drive.diskNumber));
        putU64(out, 16, volume.offset);
        putU64(out, 24, volume.length);
        return success(out);
    }
    case kFsctlLockVolume:
        if (holdsLock)
            return success();
        if (volume.lockedBy != 0 || otherHandles(handle) > 0 || drive.inUse)
            return failure(kErrorAccessDenied);
        volume.lockedBy = handle.id;
        return success();
    case kFsctlUnlockVolume:
        if (!holdsLock)
            return failure(kErrorNotLocked);
        volume.lockedBy = 0;
        return success();
    case kFsctlDismountVolume:
        if (volume.lockedBy != 0 && !holdsLock)
            return failure(kErrorAccessDenied);
        volume.mounted = false;
        handle.mountGeneration = ++volume.mountGeneration;
        return success();
    case kIoctlVolumeOffline:
        volume.offline = true;
        volume.mounted = false;
        return success();
    case kIoctlVolumeOnline:
        volume.offline = false;
        return success();
    case kIoctlStorageMediaRemoval:
    case kIoctlStorageEjectMedia:
    case kIoctlDiskUpdateProperties:
    case kIoctlScsiPassThrough:
    case kIoctlScsiPassThroughDirect:
    case kIoctlAtaPassThrough:
    case kIoctlAtaPassThroughDirect:
        // The volume passes these down to its disk.
        return diskControl(handle, drive, code, in, outSize, dataOut, dataInSize);
    default:
        return failure(kErrorInvalidFunction);
    }
}

ControlReply Machine::eject(Handle& handle, Drive& drive)
{
    if (drive.description.system || drive.description.bus == Bus::Internal)
        return failure(kErrorInvalidFunction);
    for (const auto& [id, h] : m_handles)
        if (h->drive == drive.description.name && h->plugGeneration == drive.plugGeneration && h->preventsRemoval)
            return failure(kErrorBusy);
    for (const auto& v : drive.volumes)
        if (v.lockedBy != 0 && v.lockedBy != handle.id)
            return failure(kErrorAccessDenied);
    removeVolumes(drive);
    return success();
}

ControlReply Machine::passThrough(Drive& drive, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                                  const std::vector<uint8_t>& dataOut, uint32_t dataInSize)
{
    if (!drive.firmware)
        return failure(kErrorInvalidFunction);
    bool direct = code == kIoctlScsiPassThroughDirect || code == kIoctlAtaPassThroughDirect;
    bool scsi = code == kIoctlScsiPassThrough || code == kIoctlScsiPassThroughDirect;
    uint32_t headerSize = scsi ? spt::kHeaderSize : apt::kHeaderSize;
    if (in.size() < headerSize || getU16(in, 0) != headerSize || outSize < headerSize)
        return failure(kErrorInvalidParameter);

    uint32_t length = getU32(in, scsi ? spt::kDataTransferLength : apt::kDataTransferLength);
    uint32_t timeout = getU32(in, scsi ? spt::kTimeOutValue : apt::kTimeOutValue);
    uint64_t bufferOffset = getU64(in, scsi ? spt::kDataBuffer : apt::kDataBuffer);
    if (length > kMaxTransferLength)
        return failure(kErrorInvalidParameter);

    bool toDevice = false;
    bool fromDevice = false;
    if (scsi) {
        uint8_t direction = getU8(in, spt::kDataIn);
        if (direction > spt::kDataUnspecified)
            return failure(kErrorInvalidParameter);
        toDevice = length > 0 && (direction == spt::kDataOut || direction == spt::kDataUnspecified);
        fromDevice = length > 0 && (direction == spt::kDataInFlag || direction == spt::kDataUnspecified);
    } else {
        uint16_t flags = getU16(in, apt::kAtaFlags);
        toDevice = length > 0 && (flags & apt::kFlagDataOut);
        fromDevice = length > 0 && (flags & apt::kFlagDataIn);
        if (toDevice && fromDevice)
            return failure(kErrorInvalidParameter);
    }

    // The data: the caller's buffer (direct) or a part of the request's own buffers.
    std::vector<uint8_t> outgoing;
    if (toDevice) {
        if (direct) {
            if (dataOut.size() != length)
                return failure(kErrorInvalidParameter);
            outgoing = dataOut;
        } else {
            if (bufferOffset < headerSize || bufferOffset > in.size() || length > in.size() - bufferOffset)
                return failure(kErrorInvalidParameter);
            outgoing.assign(in.begin() + static_cast<long>(bufferOffset), in.begin() + static_cast<long>(bufferOffset + length));
        }
    }
    if (fromDevice) {
        if (direct ? dataInSize < length : (bufferOffset < headerSize || bufferOffset > outSize || length > outSize - bufferOffset))
            return failure(kErrorInvalidParameter);
    }

    std::vector<uint8_t> out(in.begin(), in.begin() + std::min<size_t>(in.size(), outSize));
    out.resize(std::max<size_t>(out.size(), headerSize));
    std::vector<uint8_t> incoming;
    Outcome outcome = Outcome::Done;
    size_t used = headerSize;

    if (scsi) {
        uint8_t cdbLength = getU8(in, spt::kCdbLength);
        if (cdbLength == 0 || cdbLength > 16)
            return failure(kErrorInvalidParameter);
        ScsiRequest request;
        request.cdb.assign(in.begin() + spt::kCdb, in.begin() + spt::kCdb + cdbLength);
        request.direction = toDevice ? TransferDirection::Out : fromDevice ? TransferDirection::In : TransferDirection::None;
        request.dataOut = outgoing;
        request.dataInLength = fromDevice ? length : 0;
        request.timeoutSeconds = timeout;
        ScsiResult result = drive.firmware->scsiCommand(request);
        outcome = result.outcome;
        incoming = std::move(result.dataIn);
        if (incoming.size() > request.dataInLength)
            incoming.resize(request.dataInLength);
        putU8(out, spt::kScsiStatus, result.scsiStatus);
        if (fromDevice)
            putU32(out, spt::kDataTransferLength, static_cast<uint32_t>(incoming.size()));
        uint8_t senseRoom = getU8(in, spt::kSenseInfoLength);
        uint32_t senseOffset = getU32(in, spt::kSenseInfoOffset);
        size_t senseCopied = 0;
        if (result.scsiStatus != 0 && senseRoom > 0 && senseOffset >= headerSize && senseOffset < outSize) {
            senseCopied = std::min<size_t>({result.sense.size(), senseRoom, outSize - senseOffset});
            if (out.size() < senseOffset + senseCopied)
                out.resize(senseOffset + senseCopied, 0);
            putBytes(out, senseOffset, result.sense.data(), senseCopied);
            used = std::max<size_t>(used, senseOffset + senseCopied);
        }
        putU8(out, spt::kSenseInfoLength, static_cast<uint8_t>(senseCopied));
    } else {
        uint16_t flags = getU16(in, apt::kAtaFlags);
        AtaRequest request;
        request.extended = (flags & apt::kFlag48Bit) != 0;
        auto taskFile = [&](size_t at) {
            return AtaTaskFile{getU8(in, at), getU8(in, at + 1), getU8(in, at + 2), getU8(in, at + 3),
                               getU8(in, at + 4), getU8(in, at + 5), getU8(in, at + 6)};
        };
        request.previous = taskFile(apt::kPreviousTaskFile);
        request.taskFile = taskFile(apt::kCurrentTaskFile);
        request.direction = toDevice ? TransferDirection::Out : fromDevice ? TransferDirection::In : TransferDirection::None;
        request.dataOut = outgoing;
        request.dataInLength = fromDevice ? length : 0;
        request.timeoutSeconds = timeout;
        AtaResult result = drive.firmware->ataCommand(request);
        outcome = result.outcome;
        incoming = std::move(result.dataIn);
        if (incoming.size() > request.dataInLength)
            incoming.resize(request.dataInLength);
        const AtaTaskFile& r = result.registers;
        uint8_t registers[8] = {r.features, r.sectorCount, r.lbaLow, r.lbaMid, r.lbaHigh, r.device, r.command, 0};
        putBytes(out, apt::kCurrentTaskFile, registers, sizeof registers);
        if (fromDevice)
            putU32(out, apt::kDataTransferLength, static_cast<uint32_t>(incoming.size()));
    }

    if (outcome == Outcome::TimedOut)
        return failure(kErrorSemTimeout);
    if (outcome == Outcome::NoDevice)
        return failure(kErrorDeviceNotConnected);

    ControlReply reply;
    reply.ok = true;
    if (fromDevice && !direct) {
        if (out.size() < bufferOffset + incoming.size())
            out.resize(bufferOffset + incoming.size(), 0);
        putBytes(out, bufferOffset, incoming.data(), incoming.size());
        used = std::max<size_t>(used, bufferOffset + incoming.size());
    } else if (fromDevice) {
        reply.data = std::move(incoming);
    }
    out.resize(std::min<size_t>(std::max(used, static_cast<size_t>(headerSize)), outSize));
    reply.out = std::move(out);
    return reply;
}

// ---- logical drives ---------------------------------------------------------------------------

bool Machine::logicalDrives(std::string& letters, uint32_t& error)
{
    Lock lock(m_mutex);
    if ((error = takeFault(lock, "logicalDrives", "", std::nullopt)) != 0)
        return false;
    letters.clear();
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (volumeByRoot(std::wstring(1, static_cast<wchar_t>(letter)) + L":", nullptr))
            letters += letter;
    return true;
}

uint32_t Machine::driveType(const std::wstring& rootPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Drive* drive = nullptr;
    if (!volumeByRoot(rootPath, &drive))
        return static_cast<uint32_t>(DriveType::NoRootDirectory);
    return static_cast<uint32_t>(drive->description.bus == Bus::Floppy ? DriveType::Removable : DriveType::Fixed);
}

bool Machine::volumeInformation(const std::wstring& rootPath, VolumeInfo& info, uint32_t& error)
{
    Lock lock(m_mutex);
    Drive* drive = nullptr;
    if (!volumeByRoot(rootPath, &drive)) {
        error = kErrorPathNotFound;
        return false;
    }
    if ((error = takeFault(lock, "volumeInformation", drive->description.name, std::nullopt)) != 0)
        return false;
    Volume* volume = volumeByRoot(rootPath, &drive);
    if (!volume) {
        error = kErrorNotReady;
        return false;
    }
    if (volume->offline) {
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
    std::lock_guard<std::mutex> lock(m_mutex);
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
    for (auto& p : placePartitions(drive->media, drive->description.bus))
        if (p.offset == volume->offset && p.number >= 1 && p.number <= drive->media.partitions.size())
            drive->media.partitions[p.number - 1].label = label;
    if (drive->description.bus == Bus::Floppy && !drive->media.partitions.empty())
        drive->media.partitions[0].label = label;
    saveDriveState(*drive);
    error = kErrorSuccess;
    return true;
}

} // namespace nsh::simulator
