// Repartitioning and formatting one whole disk with the system's own tools: a script for the
// partitioning tool in a private temporary file, and on older systems the format tool run on each
// new volume. The label of every partition is cleaned so that it cannot add commands to the script
// or switches to the format tool, and the disk is checked to be the one the caller named, and no
// system disk, right before each tool starts. The disk's interface path also goes to every tool
// run ("/disk:PATH"), and the tools name it in each request they make of the machine, which
// refuses a request whose disk number (or drive letter) belongs to another disk by then: a drive
// that takes the number during the run is never touched, and the run fails.
#pragma once

#include "common/device/StorageDeviceNumber.h"
#include "common/system/WindowsVersion.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DiskFormatter {
public:
    struct Partition {
        std::string label;      // cleaned: see cleanLabel
        std::string fileSystem; // as the tools name it: "NTFS"
        uint64_t size = 0;      // bytes; 0 is the rest of the disk
    };

    // One volume of the disk as the legacy format finds it.
    struct Volume {
        std::string letter; // "E"; empty when the volume has none
        uint32_t partitionNumber = 0;
    };

    // The outcome of one tool run.
    struct ToolResult {
        bool started = false;
        int exitCode = -1;
        std::string output;
    };

    // What the formatter needs of the machine; the default reaches the simulated machine, the
    // shell's tool runs and the process's version record. Tests replace it.
    class System {
    public:
        virtual ~System() = default;
        virtual WindowsVersionCode versionCode() = 0;
        // Runs "diskpart" or "format" with the arguments and waits for its end.
        virtual ToolResult runTool(const std::string& tool, const std::vector<std::string>& arguments) = 0;
        // The interface path of the present disk with that number; empty when there is none.
        virtual std::string diskPath(int diskNumber) = 0;
        // The disk's volumes (device type 7 and its number) with their letters and partition numbers.
        virtual std::vector<Volume> volumesOfDisk(int diskNumber) = 0;
        virtual std::chrono::steady_clock::time_point now() = 0;
        virtual void pause(std::chrono::milliseconds duration) = 0;
    };

    // Results of run() other than the tools' own exit codes (which are 0 to 255).
    static constexpr int kToolNotStarted = -1;   // a tool could not start or ran past its time-out
    static constexpr int kScriptNotWritten = -2; // the script file could not be made or written
    static constexpr int kWrongDisk = -3;        // the disk number is gone or names another disk
    static constexpr int kSystemDisk = -4;       // the disk holds the system volume
    static constexpr int kVolumesMissing = -5;   // fewer volumes were formatted than partitions made
    static constexpr int kFileSystemRefused = -6; // a partition names a file system the tools do not know

    // The longest label a volume takes, and the letter of the system volume.
    static constexpr size_t kMaxLabelLength = 32;
    static constexpr const char* kSystemDriveLetter = "C";
    // How long the legacy format waits for the new volumes to appear, and how often it looks.
    static constexpr std::chrono::milliseconds kVolumeWait = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds kVolumePoll = std::chrono::milliseconds(250);

    DiskFormatter(int diskNumber, const std::string& partitionStyle);
    DiskFormatter(int diskNumber, const std::string& partitionStyle, std::shared_ptr<System> system);
    ~DiskFormatter();
    DiskFormatter(const DiskFormatter&) = delete;
    DiskFormatter& operator=(const DiskFormatter&) = delete;

    void setPartitionStyle(const std::string& style);
    void addPartition(const std::string& label, const std::string& fileSystem, uint64_t size);
    void clearPartitions();
    // The interface path of the disk the caller means. Without it, the disk that has the number
    // when the formatter is built is the one that is formatted.
    void setExpectedDiskPath(const std::string& path);

    // Partitions and formats the disk; 0 when every tool that ran ended with 0, else the first
    // non-zero exit code or one of the results above. Blocks until the tools have ended.
    int run();

    // The label as it goes into the script and the format switches: without blanks, control
    // characters, double quotes, "/" and "=", nor the characters no volume label holds
    // (\ : * ? < > |), and at most kMaxLabelLength characters.
    static std::string cleanLabel(const std::string& label);
    // The scripts the two paths write.
    std::string scriptedFormatScript() const;
    std::string legacyFormatScript() const;
    // The format tool's arguments for one volume: "E:", "/FS:NTFS", "/V:label", "/Q", "/Y".
    static std::vector<std::string> formatArguments(const std::string& letter, const Partition& partition);

    // What the first tool that failed during the last run wrote; empty when none failed.
    const std::string& failureOutput() const { return m_failureOutput; }

    const std::vector<Partition>& partitions() const { return m_partitions; }
    const std::string& diskText() const { return m_disk; }
    const std::string& partitionStyle() const { return m_partitionStyle; }

private:
    int scriptedFormat();
    int legacyFormat();
    int formatVolumes();
    // Runs diskpart on a script in a private temporary file, deleted after the run.
    int runScript(const char* prefix, const std::string& script);
    // The disk is still the one the caller means and holds no system volume.
    int checkDisk();
    int toolExitCode(const char* tool, const ToolResult& result);
    // The tool's exit code, or kWrongDisk when it failed and the number now names another disk.
    int afterTool(const char* tool, const ToolResult& result);
    std::string identitySwitch() const;

    int m_diskNumber;
    std::string m_disk;
    std::string m_partitionStyle;
    std::string m_expectedPath;
    std::vector<Partition> m_partitions;
    std::string m_failureOutput;
    StorageDeviceNumber m_deviceNumber;
    std::shared_ptr<System> m_system;
};

// The system the formatter uses by default.
std::shared_ptr<DiskFormatter::System> machineFormatterSystem();
