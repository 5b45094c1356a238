// The reformatting that ends a security change: the values a run is bound to (the drive chosen at
// the click, its disk pinned by its interface path), the choice of partition style, and the
// formatting worker. The worker runs on copies; whatever it must show (the refusal, the question
// after a failed format) and the run's end go to the GUI thread through its host, which answers.
#pragma once

#include "common/device/DiskFormatter.h"
#include "common/system/WindowsVersion.h"
#include "ui/NSHDiskWork.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Devices of this size and more need a GUID partition table.
inline constexpr uint64_t kMbrLimit = 2048ull * 1024 * 1024 * 1024;
inline constexpr uint64_t kSectorSize = 512;
inline constexpr WindowsVersionCode kGptVersionCode = 106;

enum class NSHPartitionChoice { Mbr, Gpt, Refused };

// MBR below 2 TiB on every system, GPT from 2 TiB on systems from version code 106, else refused.
NSHPartitionChoice partitionChoiceFor(uint64_t deviceSize, WindowsVersionCode code);

// Everything one run needs, copied from the answers of its own drive.
struct NSHFormatValues {
    std::string deviceId;
    int32_t diskNumber = -1;
    std::string diskPath; // the disk's interface path when the run learnt its number
    uint64_t deviceSize = 0;
    std::string deviceName; // the volume label of a single-volume drive
    bool dualRaid = false;
    uint64_t raid0Size = 0; // sectors of the first volume of a dual-RAID drive
    uint64_t raid1Size = 0; // sectors of the second (it takes the rest of the disk)
};

// What the worker asks of the program's GUI thread.
class NSHFormatHost {
public:
    virtual ~NSHFormatHost() = default;
    // An information box; returns once it was closed.
    virtual void inform(const std::string& message) = 0;
    // The Yes/No question after a failed format, with the reason of the failure when it is known
    // (untranslated; empty when none): true for Yes.
    virtual bool askReformat(const std::string& reason) = 0;
    // Opens the system's disk management.
    virtual void openDiskManagement() = 0;
    // The run for that drive has ended, formatted or not.
    virtual void formatEnded(const std::string& deviceId, bool formatted) = 0;
};

// The texts the worker shows (translated by the host).
inline constexpr const char* kRefusalText = "You can't format a device which the size is up to 2To with your operating system.";
inline constexpr const char* kDualRaidRefusalText =
    "You can not format a device which the size is up to 2To with your Operating system";
inline constexpr const char* kReformatQuestion = "The format step has failed.\nDo you want to re-format?";
// The reason given with that question when the system refused the tools the administrators'
// rights they ask for.
inline constexpr const char* kFormatNeedsAdministratorText =
    "Formatting the disk needs the rights of an administrator of this computer.";
// Shown, before anything on the drive is changed, when the format that ends the change would be
// refused those rights: the run stops there.
inline constexpr const char* kAdministratorMustFormatText =
    "Only an administrator can format the disk.\nNothing has been changed on the device.";

// Why the format that ends a security change cannot run for this program's user, or nothing when it
// may: the tools ask to run elevated, and the machine is asked now whether it would grant that. A
// machine that cannot be asked is no refusal (the format then fails on its own and says why).
// Blocks on the machine: for a worker thread.
std::optional<std::string> formatRefusal();
using NSHFormatCheck = std::function<std::optional<std::string>()>;

// The reason named with the question after a failed format: the administrators' rights, or the
// first line the failing tool wrote, or nothing.
std::string formatFailureReason(const std::string& toolOutput);

// One run, on the calling (worker) thread: refresh the disk, partition and format it, ask after a
// failure, refresh again, and announce the end. The formatter system is the machine's unless a
// test gives one. Returns the formatter's result (-1 for a refused run).
int runFormatting(const NSHFormatValues& values, NSHFormatHost& host,
                  std::shared_ptr<DiskFormatter::System> system = nullptr);

// A value of an answer as decimal text, all of it; false for anything else.
template <class T>
bool parseDecimal(const std::string& text, T& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Reads a capabilities answer into the values: dual-RAID with its two sizes when the answer has all
// seven values and mode 11, else single mode.
void takeCapabilities(const std::vector<std::string>& answer, NSHFormatValues& values);

// The part of the first-administrator and reset dialogs that formats: the values of its last run
// and the run's worker thread.
class NSHFormat {
public:
    NSHFormat() = default;
    // Waits for a running worker: the disk is never left half-done by the program's exit.
    virtual ~NSHFormat() = default;
    NSHFormat(const NSHFormat&) = delete;
    NSHFormat& operator=(const NSHFormat&) = delete;

    int32_t getDiskNumber() const { return m_values.diskNumber; }
    const std::string& getDeviceName() const { return m_values.deviceName; }
    uint64_t getDeviceSize() const { return m_values.deviceSize; }
    uint64_t getRaid0Size() const { return m_values.raid0Size; }
    uint64_t getRaid1Size() const { return m_values.raid1Size; }
    bool isDualRaid() const { return m_values.dualRaid; }

    // Starts the worker on a copy of the values; false while a worker of this part still runs.
    bool startFormatThread(const NSHFormatValues& values, std::shared_ptr<NSHFormatHost> host);

private:
    NSHFormatValues m_values;
    NSHDiskWork m_worker;
};
