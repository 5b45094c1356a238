// The formatter against a fake machine: the exact scripts and format switches of both paths, the
// label cleaning, and every failure (a tool that fails or cannot start, a renumbered or system
// disk, volumes that never appear), with the script file always removed.
#include "common/device/DiskFormatter.h"
#include "platform/shell/TempFiles.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Volume = DiskFormatter::Volume;

struct ToolCall {
    std::string tool;
    std::vector<std::string> arguments;
    std::string script;  // diskpart: the script as it stood while the tool ran
    unsigned scriptMode = 0;
};

class FakeSystem : public DiskFormatter::System {
public:
    WindowsVersionCode versionCode() override { return code; }

    DiskFormatter::ToolResult runTool(const std::string& tool, const std::vector<std::string>& arguments) override
    {
        ToolCall call{tool, arguments, {}, 0};
        if (tool == "diskpart" && arguments.size() >= 2) {
            std::ifstream in(arguments[1]);
            std::stringstream text;
            text << in.rdbuf();
            call.script = text.str();
            struct stat st{};
            if (::stat(arguments[1].c_str(), &st) == 0)
                call.scriptMode = st.st_mode & 07777;
            scriptPaths.push_back(arguments[1]);
        }
        calls.push_back(call);
        if (afterTool)
            afterTool(call);
        DiskFormatter::ToolResult result{true, 0, ""};
        if (!results.empty()) {
            result = results.front();
            results.pop_front();
        }
        return result;
    }

    std::string diskPath(int diskNumber) override
    {
        auto found = disks.find(diskNumber);
        return found == disks.end() ? std::string() : found->second;
    }

    std::vector<Volume> volumesOfDisk(int diskNumber) override
    {
        ++volumeQueries;
        if (volumesAppearAfter > 0 && diskNumber == 2 && calls.size() > 0) {
            --volumesAppearAfter;
            return {};
        }
        if (volumesAppearAt && diskNumber == 2 && clock < std::chrono::steady_clock::time_point{} + *volumesAppearAt)
            return {};
        auto found = volumes.find(diskNumber);
        return found == volumes.end() ? std::vector<Volume>() : found->second;
    }

    std::chrono::steady_clock::time_point now() override { return clock; }
    void pause(std::chrono::milliseconds duration) override
    {
        clock += duration;
        ++pauses;
    }

    WindowsVersionCode code = 107;
    std::map<int, std::string> disks{{0, "\\\\?\\ide#system"}, {2, "\\\\?\\usbstor#disk&ven_nemro#nm1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}};
    std::map<int, std::vector<Volume>> volumes{{0, {{"C", 1}}}, {2, {}}};
    std::deque<DiskFormatter::ToolResult> results;
    std::vector<ToolCall> calls;
    std::vector<std::string> scriptPaths;
    std::function<void(const ToolCall&)> afterTool;
    int volumesAppearAfter = 0;
    std::optional<std::chrono::milliseconds> volumesAppearAt; // on the fake clock, which starts at 0
    int volumeQueries = 0;
    int pauses = 0;
    std::chrono::steady_clock::time_point clock{};
};

class DiskFormatterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Every run leaves the temporary folder as it found it.
        for (const auto& path : system->scriptPaths)
            EXPECT_FALSE(fs::exists(path)) << path;
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(nsh::shell::temporaryFolder(), ec));
    }

    nsh::test::TempRoot root;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
};

constexpr uint64_t kGiB = 1ull << 30;

TEST_F(DiskFormatterTest, ScriptsOfBothPathsAndTheFormatSwitches)
{
    struct Case {
        WindowsVersionCode code;
        const char* style;
        std::vector<DiskFormatter::Partition> partitions;
        const char* script;
        std::vector<std::vector<std::string>> formats; // in the order they run
    };
    const Case cases[] = {
        {107, "MBR", {{"My Drive", "NTFS", 0}},
         "rescan\nselect disk=2\nclean\ncreate partition primary\nformat FS=NTFS LABEL=MyDrive  QUICK\nassign\n", {}},
        {106, "GPT", {{"My Drive", "NTFS", 0}},
         "rescan\nselect disk=2\nclean\nconvert GPT\ncreate partition msr size=128\ncreate partition primary\n"
         "format FS=NTFS LABEL=MyDrive  QUICK\nassign\n", {}},
        {107, "MBR", {{"RAID0", "NTFS", 500 * kGiB}, {"RAID1", "NTFS", 0}},
         "rescan\nselect disk=2\nclean\ncreate partition primary size=512000\nformat FS=NTFS LABEL=RAID0  QUICK\nassign\n"
         "create partition primary\nformat FS=NTFS LABEL=RAID1  QUICK\nassign\n", {}},
        {107, "MBR", {{"x", "NTFS", (1ull << 20) - 1}},
         "rescan\nselect disk=2\nclean\ncreate partition primary size=0\nformat FS=NTFS LABEL=x  QUICK\nassign\n", {}},
        // Older systems and those the version table does not know: partition and assign only, the
        // style is not looked at; then the volumes are formatted last first.
        {105, "GPT", {{"RAID0", "NTFS", 500 * kGiB}, {"My Drive", "NTFS", 0}},
         "select disk=2\nclean\ncreate partition primary size=512000\nassign\ncreate partition primary\nassign\n",
         {{"F:", "/FS:NTFS", "/V:MyDrive", "/Q", "/Y"}, {"E:", "/FS:NTFS", "/V:RAID0", "/Q", "/Y"}}},
        {0, "MBR", {{"Desk", "NTFS", 0}}, "select disk=2\nclean\ncreate partition primary\nassign\n",
         {{"E:", "/FS:NTFS", "/V:Desk", "/Q", "/Y"}}},
    };
    for (const auto& c : cases) {
        system->calls.clear();
        system->code = c.code;
        system->volumes[2] = {{"E", 1}, {"F", 2}};
        system->volumes[2].resize(c.partitions.size());
        DiskFormatter formatter(2, "MBR", system);
        formatter.setPartitionStyle(c.style);
        for (const auto& p : c.partitions)
            formatter.addPartition(p.label, p.fileSystem, p.size);
        EXPECT_EQ(formatter.run(), 0) << c.script;
        ASSERT_EQ(system->calls.size(), 1 + c.formats.size()) << c.script;
        const ToolCall& diskpart = system->calls[0];
        EXPECT_EQ(diskpart.tool, "diskpart");
        EXPECT_EQ(diskpart.script, c.script);
        EXPECT_EQ(diskpart.scriptMode, 0600u);
        // Every tool run names the disk by its interface path, last.
        const std::string identity = "/disk:" + system->disks[2];
        ASSERT_EQ(diskpart.arguments.size(), 3u);
        EXPECT_EQ(diskpart.arguments[0], "/s");
        EXPECT_EQ(fs::path(diskpart.arguments[1]).parent_path(), nsh::shell::temporaryFolder());
        EXPECT_EQ(fs::path(diskpart.arguments[1]).filename().string().substr(0, 3), "KRV");
        EXPECT_EQ(diskpart.arguments[2], identity);
        for (size_t i = 0; i < c.formats.size(); ++i) {
            EXPECT_EQ(system->calls[1 + i].tool, "format");
            std::vector<std::string> arguments = c.formats[i];
            arguments.push_back(identity);
            EXPECT_EQ(system->calls[1 + i].arguments, arguments);
        }
    }
}

TEST_F(DiskFormatterTest, LabelsLoseWhatCouldAddCommandsOrSwitches)
{
    struct Case {
        std::string label;
        std::string clean;
    };
    const Case cases[] = {
        {"My Drive", "MyDrive"},
        {"Bob's", "Bob's"},
        {"x\nselect disk=0\nclean", "xselectdisk0clean"},
        {"x\r\nclean", "xclean"},
        {"a /FS:FAT32 /X", "aFSFAT32X"},
        {"C:\\*?<>|x", "Cx"},
        {"\"quoted\"", "quoted"},
        {"tab\there\x7f", "tabhere"},
        {"caf\xe9", "caf\xe9"}, // a letter of the code page stays
        {std::string(40, 'L'), std::string(32, 'L')},
        {std::string(10, ' ') + std::string(35, 'k'), std::string(32, 'k')},
        {" \t\n=/\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskFormatter::cleanLabel(c.label), c.clean) << c.label;

    // A hostile label gives a script of its own eight lines, with nothing selected but disk 2.
    DiskFormatter formatter(2, "MBR", system);
    formatter.addPartition("x\nselect disk=0\nclean\n", "NTFS", 0);
    EXPECT_EQ(formatter.scriptedFormatScript(),
              "rescan\nselect disk=2\nclean\ncreate partition primary\nformat FS=NTFS LABEL=xselectdisk0clean  QUICK\nassign\n");

    // Nothing left: no label at all, in the script and in the switches.
    DiskFormatter empty(2, "MBR", system);
    empty.addPartition(" / ", "NTFS", 0);
    EXPECT_EQ(empty.scriptedFormatScript(), "rescan\nselect disk=2\nclean\ncreate partition primary\nformat FS=NTFS  QUICK\nassign\n");
    EXPECT_EQ(DiskFormatter::formatArguments("E", empty.partitions()[0]),
              (std::vector<std::string>{"E:", "/FS:NTFS", "/V:", "/Q", "/Y"}));
}

TEST_F(DiskFormatterTest, ToolFailuresEndTheRunWithTheirCodeAndTheScriptRemoved)
{
    for (WindowsVersionCode code : {107, 104}) {
        // The partitioning tool fails: its code, and no format.
        system->code = code;
        system->calls.clear();
        system->results = {{true, 4, "Virtual Disk Service error"}};
        system->volumes[2] = {{"E", 1}};
        DiskFormatter failing(2, "MBR", system);
        failing.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(failing.run(), 4);
        EXPECT_EQ(system->calls.size(), 1u);

        // The tool cannot start.
        system->calls.clear();
        system->results = {{false, -1, ""}};
        DiskFormatter missing(2, "MBR", system);
        missing.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(missing.run(), DiskFormatter::kToolNotStarted);
    }

    // The format tool fails on the last volume: the first volume is never formatted.
    system->calls.clear();
    system->results = {{true, 0, ""}, {true, 1, "Invalid parameter"}};
    system->volumes[2] = {{"E", 1}, {"F", 2}};
    DiskFormatter formatter(2, "MBR", system);
    formatter.addPartition("RAID0", "NTFS", kGiB);
    formatter.addPartition("RAID1", "NTFS", 0);
    EXPECT_EQ(formatter.run(), 1);
    ASSERT_EQ(system->calls.size(), 2u);
    EXPECT_EQ(system->calls[1].arguments[0], "F:");

    // A format tool that cannot start is a failure too.
    system->calls.clear();
    system->results = {{true, 0, ""}, {false, -1, ""}};
    system->volumes[2] = {{"E", 1}};
    DiskFormatter noFormat(2, "MBR", system);
    noFormat.addPartition("Desk", "NTFS", 0);
    EXPECT_EQ(noFormat.run(), DiskFormatter::kToolNotStarted);
}

TEST_F(DiskFormatterTest, ARenumberedAbsentOrSystemDiskIsNeverTouched)
{
    for (WindowsVersionCode code : {107, 104}) {
        system->code = code;
        system->calls.clear();
        // The drive went away and another disk took its number before the run.
        DiskFormatter renumbered(2, "MBR", system);
        renumbered.addPartition("Desk", "NTFS", 0);
        std::string before = system->disks[2];
        system->disks[2] = "\\\\?\\usbstor#disk&ven_other#x1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
        EXPECT_EQ(renumbered.run(), DiskFormatter::kWrongDisk);
        system->disks[2] = before;

        // A caller that names the disk it means is held to it.
        DiskFormatter pinned(2, "MBR", system);
        pinned.setExpectedDiskPath("\\\\?\\usbstor#disk&ven_nemro#nm9#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
        pinned.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(pinned.run(), DiskFormatter::kWrongDisk);

        DiskFormatter absent(5, "MBR", system);
        absent.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(absent.run(), DiskFormatter::kWrongDisk);
        DiskFormatter unknown(-1, "MBR", system);
        unknown.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(unknown.run(), DiskFormatter::kWrongDisk);

        DiskFormatter systemDisk(0, "MBR", system);
        systemDisk.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(systemDisk.run(), DiskFormatter::kSystemDisk);
        EXPECT_TRUE(system->calls.empty());
    }

    // Legacy path: the disk is renumbered while diskpart runs; format never reaches the new disk.
    system->code = 104;
    system->volumes[2] = {{"E", 1}};
    system->afterTool = [this](const ToolCall& call) {
        if (call.tool == "diskpart")
            system->disks[2] = "\\\\?\\usbstor#disk&ven_other#x1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    };
    DiskFormatter formatter(2, "MBR", system);
    formatter.addPartition("Desk", "NTFS", 0);
    EXPECT_EQ(formatter.run(), DiskFormatter::kWrongDisk);
    ASSERT_EQ(system->calls.size(), 1u);
    EXPECT_EQ(system->calls[0].tool, "diskpart");
}

// The legacy format waits 30 seconds for the volumes of the new partitions: volumes that appear
// just before then are formatted, volumes that appear just after are missing.
TEST_F(DiskFormatterTest, LegacyFormatWaitsThirtySecondsForItsVolumes)
{
    using std::chrono::milliseconds;
    const std::pair<milliseconds, int> cases[] = {{milliseconds(29900), 0}, {milliseconds(30100), DiskFormatter::kVolumesMissing}};
    for (const auto& [appearAt, result] : cases) {
        system->code = 104;
        system->calls.clear();
        system->clock = {};
        system->volumes[2] = {{"E", 1}};
        system->volumesAppearAt = appearAt;
        DiskFormatter formatter(2, "MBR", system);
        formatter.addPartition("Desk", "NTFS", 0);
        EXPECT_EQ(formatter.run(), result) << appearAt.count() << " ms";
        EXPECT_EQ(system->calls.size(), result == 0 ? 2u : 1u) << appearAt.count() << " ms";
    }
}

TEST_F(DiskFormatterTest, LegacyFormatWaitsABoundedTimeForItsVolumes)
{
    system->code = 104;
    // The volumes appear a little after the partitioning tool ended.
    system->volumes[2] = {{"E", 1}};
    system->volumesAppearAfter = 3;
    DiskFormatter late(2, "MBR", system);
    late.addPartition("Desk", "NTFS", 0);
    EXPECT_EQ(late.run(), 0);
    EXPECT_EQ(system->pauses, 3);
    EXPECT_EQ(system->calls.size(), 2u);

    struct Case {
        const char* what;
        std::vector<Volume> volumes;
        size_t formats;
    };
    const Case cases[] = {
        {"no volume at all", {}, 0},
        {"one of two", {{"E", 1}}, 1},
        {"a volume without a letter", {{"E", 1}, {"", 2}}, 1},
        {"partition numbers without an entry", {{"E", 0}, {"F", 3}, {"G", 7}}, 0},
    };
    for (const auto& c : cases) {
        system->calls.clear();
        system->pauses = 0;
        system->volumes[2] = c.volumes;
        DiskFormatter formatter(2, "MBR", system);
        formatter.addPartition("RAID0", "NTFS", kGiB);
        formatter.addPartition("RAID1", "NTFS", 0);
        EXPECT_EQ(formatter.run(), DiskFormatter::kVolumesMissing) << c.what;
        EXPECT_EQ(system->calls.size(), 1 + c.formats) << c.what;
        // The wait ends at its bound.
        auto waited = DiskFormatter::kVolumePoll * system->pauses;
        EXPECT_GE(waited, DiskFormatter::kVolumeWait) << c.what;
        EXPECT_LE(waited, DiskFormatter::kVolumeWait + DiskFormatter::kVolumePoll) << c.what;
    }
}

} // namespace
