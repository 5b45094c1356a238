// The two formatting paths: one script that partitions and formats (Vista and later), or a
// script that only partitions followed by the format tool on each new volume (older systems, and
// every system the version table does not know).
#include "common/device/DiskFormatter.h"

#include "common/device/DriveControl.h"
#include "common/system/DebugLog.h"
#include "common/system/SystemUtilities.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/shell/ToolRun.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

constexpr uint32_t kDiskDeviceType = 7;
constexpr const char* kScriptPrefix = "KRVFormat.XXXXXX";
constexpr const char* kLegacyScriptPrefix = "KRVFormat";

// Blanks, control characters, quotes, "/" and "=" could end a script line or a switch early or
// add one; the characters a volume label may not hold would fail the format.
bool isDroppedFromLabel(unsigned char c)
{
    return c == ' ' || c < 0x20 || c == 0x7F || std::string_view("\"/=\\:*?<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string sizeInMiB(uint64_t size)
{
    return std::to_string(size >> 20);
}

class MachineFormatterSystem : public DiskFormatter::System {
public:
    WindowsVersionCode versionCode() override
    {
        WindowsVersion version;
        return WindowsVersion::code();
    }

    DiskFormatter::ToolResult runTool(const std::string& tool, const std::vector<std::string>& arguments) override
    {
        nsh::shell::ToolRun run = nsh::shell::runTool(nsh::shell::toolProgram(tool), arguments);
        DiskFormatter::ToolResult result;
        result.started = run.started && !run.timedOut;
        result.exitCode = run.exitCode;
        result.output = run.output;
        return result;
    }

    std::string diskPath(int diskNumber) override
    {
        if (diskNumber < 0)
            return {};
        DeviceInfoSet set = DeviceInfoSet::presentInterfaces(nsh::device::kDiskInterfaceClass);
        if (!set.isValid())
            return {};
        for (uint32_t index = 0;; ++index) {
            DevInst devInst = interfaceDevInst(set, index, nsh::device::kDiskInterfaceClass);
            if (devInst == kNoDevInst)
                return {};
            std::string path = interfacePathOfDevInstA(devInst, nsh::device::kDiskInterfaceClass);
            // The number is a query: a handle without data access, which the logged-on user gets
            // too (only the administrators read a disk's data).
            StorageDeviceNumber number =
                storageDeviceNumberA(openDeviceA(path, kDeviceQueryAccess, nsh::device::kFileShareRead | nsh::device::kFileShareWrite));
            if (number.isValid() && number.deviceNumber == static_cast<uint32_t>(diskNumber))
                return path;
        }
    }

    std::vector<DiskFormatter::Volume> volumesOfDisk(int diskNumber) override
    {
        std::vector<DiskFormatter::Volume> volumes;
        if (diskNumber < 0)
            return volumes;
        std::vector<std::string> paths;
        volumePathsOfDiskA(paths, kDiskDeviceType, static_cast<uint32_t>(diskNumber));
        for (const auto& path : paths) {
            DeviceHandle handle = openDeviceA(path, kDeviceQueryAccess, nsh::device::kFileShareRead | nsh::device::kFileShareWrite);
            DiskFormatter::Volume volume;
            volume.letter = driveLetterOfVolumeA(handle);
            StorageDeviceNumber number = storageDeviceNumberA(handle);
            volume.partitionNumber = number.isValid() ? number.partitionNumber : 0;
            volumes.push_back(volume);
        }
        return volumes;
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void pause(std::chrono::milliseconds duration) override { ::usleep(static_cast<useconds_t>(duration.count()) * 1000); }
};

} // namespace

std::shared_ptr<DiskFormatter::System> machineFormatterSystem()
{
    return std::make_shared<MachineFormatterSystem>();
}

DiskFormatter::DiskFormatter(int diskNumber, const std::string& partitionStyle)
    : DiskFormatter(diskNumber, partitionStyle, machineFormatterSystem())
{
}

DiskFormatter::DiskFormatter(int diskNumber, const std::string& partitionStyle, std::shared_ptr<System> system)
    : m_diskNumber(diskNumber), m_disk(std::to_string(diskNumber)), m_partitionStyle(partitionStyle), m_system(std::move(system))
{
    // The disk the caller names is the one that has the number now; a disk that later takes the
    // number (the drive removed and another attached) is not formatted.
    m_expectedPath = m_system->diskPath(m_diskNumber);
}

DiskFormatter::~DiskFormatter()
{
    clearPartitions();
}

void DiskFormatter::setPartitionStyle(const std::string& style)
{
    m_partitionStyle = style;
}

namespace {

// The file systems the partitioning and format tools know, as they spell them; empty for any other
// text, which is never written into a script or a switch.
std::string knownFileSystem(const std::string& name)
{
    for (const char* known : {"NTFS", "FAT32", "FAT", "exFAT"}) {
        std::string_view k(known);
        if (name.size() == k.size() && std::equal(name.begin(), name.end(), k.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return known;
    }
    return {};
}

} // namespace

void DiskFormatter::addPartition(const std::string& label, const std::string& fileSystem, uint64_t size)
{
    m_partitions.push_back(Partition{cleanLabel(label), knownFileSystem(fileSystem), size});
}

void DiskFormatter::clearPartitions()
{
    m_partitions.clear();
}

void DiskFormatter::setExpectedDiskPath(const std::string& path)
{
    m_expectedPath = path;
}

std::string DiskFormatter::cleanLabel(const std::string& label)
{
    std::string clean;
    for (unsigned char c : label) {
        if (clean.size() == kMaxLabelLength)
            break;
        if (!isDroppedFromLabel(c))
            clean += static_cast<char>(c);
    }
    return clean;
}

std::string DiskFormatter::scriptedFormatScript() const
{
    std::string script = "rescan\nselect disk=" + m_disk + "\nclean\n";
    if (m_partitionStyle == "GPT")
        script += "convert GPT\ncreate partition msr size=128\n";
    for (const auto& partition : m_partitions) {
        if (partition.size == 0)
            script += "create partition primary\n";
        else
            script += "create partition primary size=" + sizeInMiB(partition.size) + "\n";
        // A volume whose label had nothing left gets none.
        if (partition.label.empty())
            script += "format FS=" + partition.fileSystem + "  QUICK\nassign\n";
        else
            script += "format FS=" + partition.fileSystem + " LABEL=" + partition.label + "  QUICK\nassign\n";
    }
    return script;
}

std::string DiskFormatter::legacyFormatScript() const
{
    std::string script = "select disk=" + m_disk + "\nclean\n";
    for (const auto& partition : m_partitions) {
        if (partition.size == 0)
            script += "create partition primary\n";
        else
            script += "create partition primary size=" + sizeInMiB(partition.size) + "\n";
        script += "assign\n";
    }
    return script;
}

std::vector<std::string> DiskFormatter::formatArguments(const std::string& letter, const Partition& partition)
{
    // "%s: /FS:%s /V:%s /Q /Y", one argument per switch: the label has no blanks left to split at.
    return {letter + ":", "/FS:" + partition.fileSystem, "/V:" + partition.label, "/Q", "/Y"};
}

int DiskFormatter::run()
{
    m_failureOutput.clear();
    for (const auto& partition : m_partitions)
        if (partition.fileSystem.empty())
            return kFileSystemRefused;
    if (m_system->versionCode() > windows_version_code::WindowsServer2003)
        return scriptedFormat();
    m_deviceNumber.deviceType = kDiskDeviceType;
    m_deviceNumber.deviceNumber = static_cast<uint32_t>(std::stoi(m_disk));
    return legacyFormat();
}

int DiskFormatter::checkDisk()
{
    if (m_diskNumber < 0 || m_expectedPath.empty()) {
        logMessage("DiskFormatter::run : disk %d is not present\n", m_diskNumber);
        return kWrongDisk;
    }
    std::string path = m_system->diskPath(m_diskNumber);
    // Interface paths are matched without regard to case, as the system does.
    auto lower = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    if (path.empty() || lower(path) != lower(m_expectedPath)) {
        logMessage("DiskFormatter::run : disk %d is no longer the disk to format\n", m_diskNumber);
        return kWrongDisk;
    }
    for (const auto& volume : m_system->volumesOfDisk(m_diskNumber)) {
        if (volume.letter == kSystemDriveLetter) {
            logMessage("DiskFormatter::run : disk %d holds the system volume\n", m_diskNumber);
            return kSystemDisk;
        }
    }
    return 0;
}

int DiskFormatter::toolExitCode(const char* tool, const ToolResult& result)
{
    if (!result.started) {
        logMessage("DiskFormatter::run : %s could not run\n", tool);
        return kToolNotStarted;
    }
    if (result.exitCode != 0) {
        logMessage("DiskFormatter::run : %s ended with %d: %s\n", tool, result.exitCode, result.output.c_str());
        if (m_failureOutput.empty())
            m_failureOutput = result.output;
    }
    return result.exitCode;
}

std::string DiskFormatter::identitySwitch() const
{
    return std::string(nsh::shell::kDiskIdentitySwitch) + m_expectedPath;
}

int DiskFormatter::afterTool(const char* tool, const ToolResult& result)
{
    int code = toolExitCode(tool, result);
    // A tool that failed because the number went to another disk during its run refused every
    // request on that disk; the run failed because the disk changed.
    if (code != 0 && checkDisk() == kWrongDisk)
        return kWrongDisk;
    return code;
}

int DiskFormatter::runScript(const char* prefix, const std::string& script)
{
    std::string path;
    int fd = createTempFileA(prefix, &path);
    if (fd < 0) {
        logMessage("DiskFormatter::run : no script file\n");
        return kScriptNotWritten;
    }
    bool written = writeTextToFile(fd, script.c_str());
    ::close(fd);
    int result = kScriptNotWritten;
    if (written) {
        result = checkDisk();
        if (result == 0)
            result = afterTool("diskpart", m_system->runTool("diskpart", {"/s", path, identitySwitch()}));
    }
    ::unlink(path.c_str());
    return result;
}

int DiskFormatter::scriptedFormat()
{
    return runScript(kScriptPrefix, scriptedFormatScript());
}

int DiskFormatter::legacyFormat()
{
    int result = runScript(kLegacyScriptPrefix, legacyFormatScript());
    if (result != 0)
        return result;
    return formatVolumes();
}

int DiskFormatter::formatVolumes()
{
    // The volumes of the new partitions appear as the system mounts them: wait for every one to
    // have its letter, for a bounded time.
    int number = static_cast<int>(m_deviceNumber.deviceNumber);
    auto deadline = m_system->now() + kVolumeWait;
    std::vector<Volume> volumes;
    for (;;) {
        volumes = m_system->volumesOfDisk(number);
        size_t ready = 0;
        for (const auto& volume : volumes)
            if (!volume.letter.empty() && volume.partitionNumber >= 1 && volume.partitionNumber <= m_partitions.size())
                ++ready;
        if (ready >= m_partitions.size() || m_system->now() >= deadline)
            break;
        m_system->pause(kVolumePoll);
    }

    size_t formatted = 0;
    for (auto volume = volumes.rbegin(); volume != volumes.rend(); ++volume) {
        // A volume without an entry of its own (partition 0, or beyond the list) has no label or
        // file system to take.
        if (volume->partitionNumber < 1 || volume->partitionNumber > m_partitions.size()) {
            logMessage("DiskFormatter::run : volume of partition %u has no entry\n", volume->partitionNumber);
            continue;
        }
        if (volume->letter.empty()) {
            logMessage("DiskFormatter::run : volume of partition %u has no letter\n", volume->partitionNumber);
            continue;
        }
        const Partition& partition = m_partitions[volume->partitionNumber - 1];
        int result = checkDisk();
        if (result == 0) {
            std::vector<std::string> arguments = formatArguments(volume->letter, partition);
            arguments.push_back(identitySwitch());
            result = afterTool("format", m_system->runTool("format", arguments));
        }
        if (result != 0)
            return result;
        ++formatted;
    }
    if (formatted < m_partitions.size()) {
        logMessage("DiskFormatter::run : %zu of %zu volumes formatted\n", formatted, m_partitions.size());
        return kVolumesMissing;
    }
    return 0;
}
