// Disk administration on the machine, as the partitioning and format tools ask for it: a disk's
// layout, a rescan that keeps every disk's number, wiping a disk, its partition style, new
// partitions where the tool placed them, formatting and drive letters. The tool decides where a
// partition goes; the machine checks that what it records fits the disk, keeps it in the drive's
// lasting state and raises the volume events that follow.
#include "simulator/machine/MachineInternals.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DiskAdministration.h"
#include "platform/device/SimulatorWire.h"

#include <algorithm>

namespace nsh::simulator {

using nlohmann::json;
namespace wire = nsh::device::wire;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// What a drive's lasting state holds.
constexpr size_t kMaxMediaPartitions = 16;
constexpr size_t kMaxMbrPartitions = 4;

json refusal(const std::string& message)
{
    return json{{"ok", false}, {"message", message}};
}

// The disk a request means, when it names one by its interface path: the request is carried out
// only on that disk, checked under the machine lock in the same step as the change, so a disk that
// took the number (or the letter) meanwhile is never changed.
bool isDiskMeant(const json& request, const std::wstring& diskPath)
{
    if (!request.contains("diskPath"))
        return true;
    std::string meant;
    return wire::getString(request, "diskPath", meant) && !meant.empty() && !diskPath.empty()
        && lowerText(widenText(meant)) == lowerText(diskPath);
}

// The request a change of the disk's layout is to the disk's stack.
uint32_t layoutRequestOf(const std::string& op)
{
    if (op == "diskClean")
        return nsh::device::kIoctlDiskDeleteDriveLayout;
    if (op == "diskConvert")
        return nsh::device::kIoctlDiskCreateDisk;
    if (op == "diskCreatePartition")
        return nsh::device::kIoctlDiskSetDriveLayoutEx;
    return 0;
}

bool isFileSystem(const std::string& name)
{
    return name == "NTFS" || name == "FAT32" || name == "FAT" || name == "exFAT";
}

} // namespace

Machine::Drive* Machine::driveOfDisk(uint32_t diskNumber)
{
    for (auto& d : m_drives)
        if (d->plugged && d->mediaPresent && d->description.bus != Bus::Floppy && d->diskNumber >= 0
            && static_cast<uint32_t>(d->diskNumber) == diskNumber)
            return d.get();
    return nullptr;
}

json Machine::administerDisk(const json& request, const Caller& caller)
{
    std::string op;
    wire::getString(request, "op", op);
    Guard lock(*this);
    if (op != "diskLayout" && !isAdministrator(caller) && !(caller.elevated && consoleAdministrator(caller)))
        return refusal("Access is denied.");

    if (op == "diskRescan") {
        // Every disk is read again; the numbers stay with their disks.
        for (auto& d : m_drives)
            if (d->plugged && d->mediaPresent)
                refreshVolumes(*d);
        return json{{"ok", true}};
    }
    if (op == "volumeFormat") {
        std::string letter, fileSystem, label;
        if (!wire::getString(request, "letter", letter) || letter.size() != 1 || !wire::getString(request, "fileSystem", fileSystem)
            || !wire::getString(request, "label", label))
            return refusal("The parameter is incorrect.");
        for (auto& d : m_drives)
            for (auto& v : d->volumes)
                if (v.letter != 0 && v.letter == letter[0]) {
                    if (!isDiskMeant(request, d->diskPath))
                        return refusal(nsh::device::kAnotherDisk);
                    if (d->description.bus == Bus::Floppy)
                        return refusal("The floppy disk cannot be formatted here.");
                    return formatPartitionOf(*d, v.partitionNumber, fileSystem, label);
                }
        return refusal("There is no volume at " + letter.substr(0, 1) + ":.");
    }

    uint32_t number = 0;
    if (!wire::getU32(request, "disk", number))
        return refusal("The parameter is incorrect.");
    Drive* drive = driveOfDisk(number);
    if (!drive)
        return refusal("The disk is not present.");
    if (!isDiskMeant(request, drive->diskPath))
        return refusal(nsh::device::kAnotherDisk);
    auto placed = placePartitions(drive->description, drive->media);

    if (op == "diskLayout") {
        json partitions = json::array();
        for (const auto& p : placed) {
            char letter = 0;
            for (const auto& v : drive->volumes)
                if (v.partitionNumber == p.number)
                    letter = v.letter;
            partitions.push_back(json{{"number", p.number}, {"offset", p.offset}, {"length", p.length},
                                      {"kind", p.description.kind.empty() ? std::string("primary") : p.description.kind},
                                      {"fileSystem", p.description.fileSystem}, {"label", p.description.label},
                                      {"letter", letter ? std::string(1, letter) : std::string()}});
        }
        return json{{"ok", true}, {"disk", number}, {"length", drive->media.length}, {"style", drive->media.style},
                    {"system", drive->description.system}, {"partitions", partitions}};
    }
    // The disk that holds the system volume is never changed.
    if (drive->description.system)
        return refusal("The disk holds the system volume.");

    // A change of the layout is a request on the disk's path first, from the top of its stack,
    // so the disk's filters judge it as they judge any (a drive that is not authenticated refuses
    // it); then it is carried out on the disk as it is at that moment.
    const uint32_t layoutRequest = layoutRequestOf(op);
    if (layoutRequest) {
        const uint32_t generation = drive->plugGeneration;
        std::shared_ptr<DeviceLayer> top = drive->top();
        IoRequest judged;
        judged.kind = IoKind::Control;
        judged.code = layoutRequest;
        judged.caller = caller;
        lock.unlock();
        ControlReply reply = top ? top->dispatch(judged) : failedReply(nsh::device::kErrorDeviceNotConnected);
        lock.lock();
        if (!reply.ok)
            return refusal("The disk refused the request (error " + std::to_string(reply.error) + ").");
        drive = driveOfDisk(number);
        if (!drive || drive->plugGeneration != generation || !isDiskMeant(request, drive->diskPath))
            return refusal(nsh::device::kAnotherDisk);
        placed = placePartitions(drive->description, drive->media);
    }
    json done = diskChange(op, request, *drive, placed);
    // The disk's properties are updated on its path after a new layout, so that every driver of
    // its stack reads the partitions again (the filter's kernel disk among them).
    if (layoutRequest && done.value("ok", false)) {
        std::shared_ptr<DeviceLayer> top = drive->top();
        lock.unlock();
        IoRequest update;
        update.kind = IoKind::Control;
        update.code = nsh::device::kIoctlDiskUpdateProperties;
        update.fromLayer = true;
        if (top)
            top->dispatch(update);
    }
    return done;
}

// The change a disk request asks for, on the disk it names, under the machine lock.
json Machine::diskChange(const std::string& op, const json& request, Drive& disk, const std::vector<PlacedPartition>& placed)
{
    Drive* drive = &disk;

    if (op == "diskClean") {
        drive->media.partitions.clear();
        saveDriveState(*drive);
        refreshVolumes(*drive);
        return json{{"ok", true}};
    }
    if (op == "diskConvert") {
        std::string style;
        if (!wire::getString(request, "style", style) || (style != "MBR" && style != "GPT"))
            return refusal("The parameter is incorrect.");
        if (!drive->media.partitions.empty())
            return refusal("Only empty disks can be converted.");
        drive->media.style = style;
        saveDriveState(*drive);
        return json{{"ok", true}};
    }
    if (op == "diskCreatePartition") {
        std::string kind;
        uint64_t offset = 0, length = 0;
        if (!wire::getString(request, "kind", kind) || (kind != "primary" && kind != "msr")
            || !wire::getU64(request, "offset", offset) || !wire::getU64(request, "length", length) || length == 0)
            return refusal("The parameter is incorrect.");
        uint64_t diskEnd = drive->media.style == "GPT" && drive->media.length > 2 * kMiB ? drive->media.length - kMiB
                                                                                         : drive->media.length;
        if (offset < kMiB || offset % kMiB != 0 || offset > diskEnd || length > diskEnd - offset)
            return refusal("The partition does not fit on the disk.");
        // Partitions are recorded in disk order: a new one lies beyond the last.
        uint64_t lastEnd = kMiB;
        for (const auto& p : placed)
            lastEnd = std::max(lastEnd, p.offset + p.length);
        if (offset < lastEnd)
            return refusal("The partition overlaps another.");
        if (kind == "msr" && drive->media.style != "GPT")
            return refusal("The reserved partition is made on GPT disks only.");
        size_t limit = drive->media.style == "GPT" ? kMaxMediaPartitions : kMaxMbrPartitions;
        if (drive->media.partitions.size() >= limit)
            return refusal("The partition table of the disk is full.");
        PartitionDescription partition;
        partition.offset = offset;
        partition.length = length;
        partition.kind = kind == "msr" ? "msr" : "";
        partition.noLetter = true;
        drive->media.partitions.push_back(partition);
        saveDriveState(*drive);
        refreshVolumes(*drive);
        return json{{"ok", true}, {"partition", drive->media.partitions.size()}};
    }

    uint32_t partition = 0;
    if (!wire::getU32(request, "partition", partition) || partition < 1 || partition > drive->media.partitions.size()
        || drive->media.partitions[partition - 1].kind == "msr")
        return refusal("There is no volume selected.");
    if (op == "diskFormatPartition") {
        std::string fileSystem, label;
        if (!wire::getString(request, "fileSystem", fileSystem) || !wire::getString(request, "label", label))
            return refusal("The parameter is incorrect.");
        return formatPartitionOf(*drive, partition, fileSystem, label);
    }
    if (op == "diskAssign") {
        std::string wanted;
        if (!wire::getString(request, "letter", wanted) || wanted.size() > 1 || (wanted.size() == 1 && (wanted[0] < 'A' || wanted[0] > 'Z')))
            return refusal("The parameter is incorrect.");
        auto volume = std::find_if(drive->volumes.begin(), drive->volumes.end(),
                                   [&](const Volume& v) { return v.partitionNumber == partition; });
        if (volume == drive->volumes.end())
            return refusal("The volume is not mounted.");
        if (volume->letter)
            return refusal("The volume already has a drive letter.");
        char asked = wanted.empty() ? 0 : wanted[0];
        char letter = assignLetter(*drive, partition, asked);
        if (!letter || (asked && letter != asked))
            return refusal("The drive letter is not available.");
        volume->letter = letter;
        topologyChanged();
        m_names.addLink(L"\\GLOBAL??\\" + std::wstring(1, static_cast<wchar_t>(letter)) + L":", volume->deviceName);
        drive->media.partitions[partition - 1].letter = letter;
        drive->media.partitions[partition - 1].noLetter = false;
        saveDriveState(*drive);
        return json{{"ok", true}, {"letter", std::string(1, letter)}};
    }
    return refusal("The request is not supported.");
}

// Formatting gives the partition its file system and label and empties the volume's folder.
json Machine::formatPartitionOf(Drive& drive, uint32_t partition, const std::string& fileSystem, const std::string& label)
{
    if (drive.description.system)
        return refusal("The system volume cannot be formatted.");
    if (!isFileSystem(fileSystem))
        return refusal("The file system is not supported.");
    if (label.size() > 128 || label.find_first_of("\\/:*?\"<>|") != std::string::npos
        || std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return refusal("The label is not valid.");
    if (partition < 1 || partition > drive.media.partitions.size() || drive.media.partitions[partition - 1].kind == "msr")
        return refusal("There is no volume selected.");
    fs::path folder;
    for (const auto& v : drive.volumes)
        if (v.partitionNumber == partition)
            folder = v.folder;
    auto& p = drive.media.partitions[partition - 1];
    p.fileSystem = fileSystem;
    p.label = label;
    p.freeBytes.reset();
    saveDriveState(drive);
    refreshVolumes(drive);
    if (!folder.empty()) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            fs::remove_all(entry.path(), ec);
    }
    return json{{"ok", true}};
}

} // namespace nsh::simulator
