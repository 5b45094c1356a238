// The formatting worker and the partition-style rule.
#include "security/NSHFormat.h"

#include "common/system/DebugLog.h"
#include "platform/device/DiskAdministration.h"
#include "security/NSHDiskVolumes.h"

namespace {

constexpr uint16_t kDualRaidMode = 11;

} // namespace

NSHPartitionChoice partitionChoiceFor(uint64_t deviceSize, WindowsVersionCode code)
{
    if (deviceSize < kMbrLimit)
        return NSHPartitionChoice::Mbr;
    return code >= kGptVersionCode ? NSHPartitionChoice::Gpt : NSHPartitionChoice::Refused;
}

std::optional<std::string> formatRefusal()
{
    std::string error;
    if (nsh::device::elevationWouldBeGranted(error) || error != nsh::device::kElevationRefused)
        return std::nullopt;
    return error;
}

std::string formatFailureReason(const std::string& toolOutput)
{
    std::string line = toolOutput.substr(0, toolOutput.find_first_of("\r\n"));
    if (line == nsh::device::kElevationRefused)
        return kFormatNeedsAdministratorText;
    return line;
}

int runFormatting(const NSHFormatValues& values, NSHFormatHost& host, std::shared_ptr<DiskFormatter::System> system)
{
    if (!system)
        system = machineFormatterSystem();
    refreshDiskByNumber(values.diskNumber, values.diskPath);

    NSHPartitionChoice choice = partitionChoiceFor(values.deviceSize, system->versionCode());
    if (choice == NSHPartitionChoice::Refused) {
        host.inform(values.dualRaid ? kDualRaidRefusalText : kRefusalText);
        host.formatEnded(values.deviceId, false);
        return -1;
    }

    DiskFormatter formatter(values.diskNumber, "MBR", system);
    // The disk is the one the run learnt the number of, whatever has the number now.
    formatter.setExpectedDiskPath(values.diskPath);
    if (choice == NSHPartitionChoice::Gpt)
        formatter.setPartitionStyle("GPT");
    if (values.dualRaid) {
        formatter.addPartition("RAID0", "NTFS", values.raid0Size * kSectorSize);
        formatter.addPartition("RAID1", "NTFS", 0);
    } else {
        formatter.addPartition(values.deviceName, "NTFS", 0);
    }
    int exitCode = formatter.run();
    logMessage(exitCode != 0 ? "Error\n" : "Success\n");
    if (exitCode != 0 && host.askReformat(formatFailureReason(formatter.failureOutput())))
        host.openDiskManagement();

    refreshDiskByNumber(values.diskNumber, values.diskPath);
    host.formatEnded(values.deviceId, exitCode == 0);
    return exitCode;
}

bool NSHFormat::startFormatThread(const NSHFormatValues& values, std::shared_ptr<NSHFormatHost> host)
{
    if (m_worker.isBusy())
        return false;
    m_values = values;
    return m_worker.start([values, host = std::move(host)] { runFormatting(values, *host); }, {});
}

void takeCapabilities(const std::vector<std::string>& answer, NSHFormatValues& values)
{
    values.dualRaid = false;
    uint16_t mode = 0;
    if (answer.size() < 7 || !parseDecimal(answer[1], mode) || mode != kDualRaidMode)
        return;
    uint64_t raid0 = 0, raid1 = 0;
    if (!parseDecimal(answer[4], raid0) || !parseDecimal(answer[6], raid1))
        return;
    values.dualRaid = true;
    values.raid0Size = raid0;
    values.raid1Size = raid1;
    std::string all;
    for (size_t i = 0; i < 7; ++i)
        all += (i ? " " : "") + answer[i];
    logMessage("Dual Raid Mode selected %s\n", all.c_str());
}
