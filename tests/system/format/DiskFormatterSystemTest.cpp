// Formatting whole disks of the simulated machine with the real partitioning and format tools:
// MBR, GPT on a 3 TiB disk and the legacy path end to end, with the volumes, letters, labels and
// device events that follow; and the failures (a tool that fails or cannot start, missing volumes,
// a hostile label, a renumbered or system disk), with nothing formatted on the wrong disk; and the
// drive that takes the number while the tools run, over many moments of the run.
#include "common/device/DiskFormatter.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DiskAdministration.h"
#include "platform/shell/TempFiles.h"
#include "platform/shell/ToolRun.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nsh::device;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kTiB = 1ull << 40;

nsh::simulator::MachineDescription formattingMachine()
{
    auto description = nsh::test::loadMachine(nsh::test::defaultMachineFile());
    for (auto& drive : description.drives) {
        if (drive.name == "foreign") {
            drive.media.length = 3 * kTiB;
            drive.media.style = "MBR";
        }
    }
    // A drive that is attached later, to take a disk number that was freed.
    nsh::simulator::DriveDescription spare;
    spare.name = "spare";
    spare.bus = nsh::simulator::Bus::Usb;
    spare.plugged = false;
    spare.vendorId = 0x1234;
    spare.productId = 0x9999;
    spare.serial = "SPARE0001";
    spare.vendor = "Generic";
    spare.product = "Spare Disk";
    spare.media.length = 64 * kGiB;
    spare.media.partitions.push_back({});
    spare.media.partitions.back().fileSystem = "NTFS";
    spare.media.partitions.back().label = "SPARE";
    description.drives.push_back(spare);
    return description;
}

// The machine's own system, seen as an older system (or one the version table does not know),
// with a clock that the bounded wait for volumes advances itself.
class LegacySystem : public DiskFormatter::System {
public:
    explicit LegacySystem(WindowsVersionCode code) : m_code(code) {}
    WindowsVersionCode versionCode() override { return m_code; }
    DiskFormatter::ToolResult runTool(const std::string& tool, const std::vector<std::string>& arguments) override
    {
        auto result = m_machine->runTool(tool, arguments);
        tools.push_back(tool);
        if (afterTool)
            afterTool(tool);
        return result;
    }
    std::string diskPath(int diskNumber) override { return m_machine->diskPath(diskNumber); }
    std::vector<DiskFormatter::Volume> volumesOfDisk(int diskNumber) override { return m_machine->volumesOfDisk(diskNumber); }
    std::chrono::steady_clock::time_point now() override { return m_clock; }
    void pause(std::chrono::milliseconds duration) override { m_clock += duration; }

    std::vector<std::string> tools;
    std::function<void(const std::string&)> afterTool;

private:
    WindowsVersionCode m_code;
    std::shared_ptr<DiskFormatter::System> m_machine = machineFormatterSystem();
    std::chrono::steady_clock::time_point m_clock{};
};

class DiskFormatterSystemTest : public ::testing::Test {
protected:
    void SetUp() override { nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin"); }
    void TearDown() override
    {
        nsh::shell::setToolFolder({});
        // No script file is ever left behind.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(nsh::shell::temporaryFolder(), ec));
        // The system disk keeps its volume.
        json system = drive("system");
        ASSERT_EQ(system["volumes"].size(), 1u);
        EXPECT_EQ(system["volumes"][0]["letter"], "C");
        EXPECT_EQ(system["volumes"][0]["label"], "System");
    }

    json drive(const std::string& name)
    {
        json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                return d;
        return json();
    }
    int diskNumber(const std::string& name) { return drive(name)["diskNumber"].get<int>(); }
    DiskLayout layout(const std::string& name)
    {
        DiskLayout result;
        std::string error;
        EXPECT_TRUE(diskLayout(static_cast<uint32_t>(diskNumber(name)), result, error)) << error;
        return result;
    }

    nsh::test::TempRoot root;
    nsh::test::TestMachine machine{formattingMachine()};
};

TEST_F(DiskFormatterSystemTest, AnMbrFormatGivesOneLabelledVolumeOverTheWholeDisk)
{
    int number = diskNumber("usb3");
    fs::path oldFolder = drive("usb3")["volumes"][0]["folder"].get<std::string>();
    std::ofstream(oldFolder / "old-file") << "x";
    nsh::test::EventRecorder events;
    ASSERT_TRUE(events.isSubscribed());

    DiskFormatter formatter(number, "MBR");
    formatter.addPartition("My Drive", "NTFS", 0);
    EXPECT_EQ(formatter.run(), 0);

    json usb3 = drive("usb3");
    EXPECT_EQ(usb3["diskNumber"], number);
    ASSERT_EQ(usb3["volumes"].size(), 1u);
    const json& volume = usb3["volumes"][0];
    EXPECT_EQ(volume["partition"], 1);
    EXPECT_EQ(volume["label"], "MyDrive");
    EXPECT_EQ(volume["fileSystem"], "NTFS");
    EXPECT_EQ(volume["offset"], kMiB);
    EXPECT_EQ(volume["length"], 1000000000000ull / kMiB * kMiB - kMiB);
    EXPECT_EQ(volume["letter"].get<std::string>().size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(volume["folder"].get<std::string>()) / "old-file"));
    EXPECT_EQ(layout("usb3").style, "MBR");

    // The two old volumes left and the new one arrived.
    ASSERT_TRUE(events.waitFor(3));
    size_t removed = 0, arrived = 0;
    for (const auto& e : events.events()) {
        if (e.interfaceClass != kVolumeInterfaceClass)
            continue;
        removed += e.type == kDeviceRemoveComplete;
        arrived += e.type == kDeviceArrival;
    }
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(arrived, 1u);
}

TEST_F(DiskFormatterSystemTest, AGptFormatOfA3TiBDiskUsesAllOfIt)
{
    DiskFormatter formatter(diskNumber("foreign"), "MBR");
    formatter.setPartitionStyle("GPT");
    formatter.addPartition("Big Disk", "NTFS", 0);
    EXPECT_EQ(formatter.run(), 0);

    DiskLayout disk = layout("foreign");
    EXPECT_EQ(disk.style, "GPT");
    ASSERT_EQ(disk.partitions.size(), 2u);
    EXPECT_EQ(disk.partitions[0].kind, "msr");
    EXPECT_EQ(disk.partitions[0].length, 128 * kMiB);
    EXPECT_EQ(disk.partitions[0].letter, "");
    EXPECT_EQ(disk.partitions[1].kind, "primary");
    EXPECT_GT(disk.partitions[1].length, 2 * kTiB);
    EXPECT_EQ(disk.partitions[1].offset, 129 * kMiB);
    // The reserved partition has no volume; the primary one is the disk's only volume.
    json foreign = drive("foreign");
    ASSERT_EQ(foreign["volumes"].size(), 1u);
    EXPECT_EQ(foreign["volumes"][0]["partition"], 2);
    EXPECT_EQ(foreign["volumes"][0]["label"], "BigDisk");
    EXPECT_EQ(foreign["volumes"][0]["length"], disk.partitions[1].length);
    EXPECT_EQ(foreign["volumes"][0]["letter"], disk.partitions[1].letter);
}

TEST_F(DiskFormatterSystemTest, TheLegacyPathPartitionsThenFormatsEachVolume)
{
    for (WindowsVersionCode code : {104, 0}) {
        auto system = std::make_shared<LegacySystem>(code);
        DiskFormatter formatter(diskNumber("usb3"), "GPT", system);
        formatter.addPartition("RAID0", "NTFS", 100 * kGiB);
        formatter.addPartition("RAID1", "NTFS", 0);
        EXPECT_EQ(formatter.run(), 0);
        EXPECT_EQ(system->tools, (std::vector<std::string>{"diskpart", "format", "format"}));

        EXPECT_EQ(layout("usb3").style, "MBR"); // the legacy script does not look at the style
        json usb3 = drive("usb3");
        ASSERT_EQ(usb3["volumes"].size(), 2u);
        for (const auto& v : usb3["volumes"]) {
            EXPECT_EQ(v["fileSystem"], "NTFS");
            EXPECT_EQ(v["label"], v["partition"] == 1 ? "RAID0" : "RAID1");
            EXPECT_EQ(v["letter"].get<std::string>().size(), 1u);
        }
        EXPECT_EQ(usb3["volumes"][0]["length"], 100 * kGiB);
    }
}

TEST_F(DiskFormatterSystemTest, ToolsThatFailOrCannotStartAreFailures)
{
    // Too large a partition: the partitioning tool fails after it wiped the disk, as the system's does.
    DiskFormatter tooLarge(diskNumber("usb3"), "MBR");
    tooLarge.addPartition("Desk", "NTFS", 2000 * kGiB);
    EXPECT_EQ(tooLarge.run(), 4);
    EXPECT_EQ(drive("usb3")["volumes"].size(), 0u);

    // No tools: nothing is done to the disk.
    nsh::shell::setToolFolder(root.path() / "no-tools");
    DiskFormatter noTools(diskNumber("combo"), "MBR");
    noTools.addPartition("Desk", "NTFS", 0);
    EXPECT_EQ(noTools.run(), DiskFormatter::kToolNotStarted);
    ASSERT_EQ(drive("combo")["volumes"].size(), 1u);
    EXPECT_EQ(drive("combo")["volumes"][0]["label"], "Tough");
}

TEST_F(DiskFormatterSystemTest, VolumesThatNeverAppearAreAFailure)
{
    auto system = std::make_shared<LegacySystem>(104);
    system->afterTool = [](const std::string& tool) {
        if (tool != "diskpart")
            return;
        // The new volumes cannot be opened: the formatter cannot see them.
        nsh::simulator::Fault fault;
        fault.drive = "usb3";
        fault.call = "open";
        fault.error = 21;
        std::string error;
        ASSERT_TRUE(nsh::simulator::injectFault(fault, error)) << error;
    };
    DiskFormatter formatter(diskNumber("usb3"), "MBR", system);
    formatter.addPartition("Desk", "NTFS", 0);
    EXPECT_EQ(formatter.run(), DiskFormatter::kVolumesMissing);
    EXPECT_EQ(system->tools, std::vector<std::string>{"diskpart"});
    std::string error;
    ASSERT_TRUE(nsh::simulator::clearFaults(error)) << error;
}

TEST_F(DiskFormatterSystemTest, AHostileLabelFormatsOnlyTheDiskItNames)
{
    for (WindowsVersionCode code : {107, 104}) {
        auto system = std::make_shared<LegacySystem>(code);
        DiskFormatter formatter(diskNumber("usb3"), "MBR", system);
        formatter.addPartition("x\nselect disk=0\nclean\nformat FS=FAT LABEL=y /FS:FAT", "NTFS", 0);
        EXPECT_EQ(formatter.run(), 0);
        json usb3 = drive("usb3");
        ASSERT_EQ(usb3["volumes"].size(), 1u);
        EXPECT_EQ(usb3["volumes"][0]["label"], "xselectdisk0cleanformatFSFATLABE");
        EXPECT_EQ(usb3["volumes"][0]["fileSystem"], "NTFS");
        // Every other disk is as it was.
        EXPECT_EQ(drive("combo")["volumes"][0]["label"], "Tough");
    }
    DiskFormatter apostrophe(diskNumber("combo"), "MBR");
    apostrophe.addPartition("Bob's", "NTFS", 0);
    EXPECT_EQ(apostrophe.run(), 0);
    EXPECT_EQ(drive("combo")["volumes"][0]["label"], "Bob's");
}

TEST_F(DiskFormatterSystemTest, AFileSystemTheToolsDoNotKnowIsRefusedBeforeAnyToolRuns)
{
    const std::string hostile = "NTFS\nselect disk=" + std::to_string(diskNumber("combo")) +
                                "\nclean\ncreate partition primary\nformat FS=FAT LABEL=Gone QUICK";
    const json usb3Volumes = drive("usb3")["volumes"];
    for (WindowsVersionCode code : {107, 104}) {
        SCOPED_TRACE(code);
        for (const std::string& fileSystem : {hostile, std::string("HFS"), std::string()}) {
            auto system = std::make_shared<LegacySystem>(code);
            DiskFormatter formatter(diskNumber("usb3"), "MBR", system);
            formatter.addPartition("Mine", fileSystem, 0);
            EXPECT_EQ(formatter.run(), DiskFormatter::kFileSystemRefused);
            EXPECT_TRUE(system->tools.empty());
        }
        EXPECT_EQ(drive("combo")["volumes"].size(), 1u);
        EXPECT_EQ(drive("combo")["volumes"][0]["label"], "Tough");
        EXPECT_EQ(drive("usb3")["volumes"], usb3Volumes);
    }
    // The names the tools know, in any case, are taken as the tools spell them.
    DiskFormatter formatter(diskNumber("usb3"), "MBR");
    formatter.addPartition("Mine", "exfat", 0);
    EXPECT_EQ(formatter.run(), 0);
    EXPECT_EQ(drive("usb3")["volumes"][0]["fileSystem"], "exFAT");
}

TEST_F(DiskFormatterSystemTest, AnotherUserWhoMakesTheSystemsTemporaryFolderFirstDoesNotStopTheFormat)
{
    nsh::test::OtherUserAgent nobody(65534, {[](const std::string& folder) {
        return ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
    }});
    // The shared temporary folder as any user finds it; the user takes the system account's name.
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(root.path() / "tmp");
    fs::permissions(root.path() / "tmp", fs::perms(01777));
    ASSERT_EQ(nobody.run(0, (root.path() / "tmp" / ("user-" + std::to_string(::geteuid()))).string()), 0);

    DiskFormatter formatter(diskNumber("usb3"), "MBR");
    formatter.addPartition("Mine", "NTFS", 0);
    EXPECT_EQ(formatter.run(), 0);
    ASSERT_EQ(drive("usb3")["volumes"].size(), 1u);
    EXPECT_EQ(drive("usb3")["volumes"][0]["label"], "Mine");
}

TEST_F(DiskFormatterSystemTest, ARenumberedOrSystemDiskIsRefusedAndNumbersSurviveARescan)
{
    std::string error;
    int number = diskNumber("usb3");
    DiskFormatter formatter(number, "MBR");
    formatter.addPartition("Desk", "NTFS", 0);
    // The drive leaves and another takes its number before the run.
    ASSERT_TRUE(nsh::simulator::unplugDrive("usb3", error)) << error;
    ASSERT_TRUE(nsh::simulator::plugDrive("spare", error)) << error;
    ASSERT_EQ(diskNumber("spare"), number);
    EXPECT_EQ(formatter.run(), DiskFormatter::kWrongDisk);
    ASSERT_EQ(drive("spare")["volumes"].size(), 1u);
    EXPECT_EQ(drive("spare")["volumes"][0]["label"], "SPARE");

    DiskFormatter systemDisk(diskNumber("system"), "MBR");
    systemDisk.addPartition("Desk", "NTFS", 0);
    EXPECT_EQ(systemDisk.run(), DiskFormatter::kSystemDisk);

    // A disk of a lower number leaves: the rescan of the script renumbers nothing.
    int combo = diskNumber("combo");
    ASSERT_LT(diskNumber("k7"), combo);
    ASSERT_TRUE(nsh::simulator::unplugDrive("k7", error)) << error;
    DiskFormatter after(combo, "MBR");
    after.addPartition("Combo", "NTFS", 0);
    EXPECT_EQ(after.run(), 0);
    EXPECT_EQ(diskNumber("combo"), combo);
    EXPECT_EQ(drive("combo")["volumes"][0]["label"], "Combo");
}

TEST_F(DiskFormatterSystemTest, ADriveThatTakesTheNumberDuringTheRunIsNeverTouched)
{
    std::string error;
    const int number = diskNumber("usb3");
    // What the other drive holds: a labelled volume with a file on it.
    ASSERT_TRUE(nsh::simulator::plugDrive("spare", error)) << error;
    // What the other drive holds: a labelled volume with a file on it. A run that touches it is
    // counted once, against what it held before that run.
    json spareBefore = drive("spare")["volumes"];
    ASSERT_EQ(spareBefore.size(), 1u);
    auto keepFile = [](const json& volumes) { return fs::path(volumes[0]["folder"].get<std::string>()) / "keep"; };
    std::ofstream(keepFile(spareBefore)) << "x";
    ASSERT_TRUE(nsh::simulator::unplugDrive("spare", error)) << error;
    auto spareIsUntouched = [&] {
        json now = drive("spare")["volumes"];
        bool same = now.size() == spareBefore.size() && !now.empty() && fs::exists(keepFile(now));
        for (size_t i = 0; same && i < now.size(); ++i)
            for (const char* field : {"partition", "offset", "length", "label", "fileSystem"})
                same = same && now[i][field] == spareBefore[i][field];
        spareBefore = now;
        if (!now.empty())
            std::ofstream(keepFile(now)) << "x";
        return same;
    };

    struct Path {
        WindowsVersionCode code;
        std::chrono::steady_clock::duration length = std::chrono::hours(1); // of a run without a swap
    };
    Path paths[] = {{107}, {104}};
    struct Outcome {
        int result = 0;
        bool swappedDuringRun = false;
    };
    // One run on the chosen drive; SWAP, when given, runs beside it after DELAY.
    auto formatUsb3 = [&](WindowsVersionCode code, const std::string& label, std::chrono::steady_clock::duration delay,
                          std::function<bool()> swap) {
        auto system = std::make_shared<LegacySystem>(code);
        DiskFormatter formatter(number, "MBR", system);
        formatter.addPartition(label, "NTFS", 0);
        Outcome outcome;
        std::atomic<bool> ended{false};
        bool swapped = true;
        std::thread swapper([&] {
            if (!swap)
                return;
            std::this_thread::sleep_for(delay);
            outcome.swappedDuringRun = !ended;
            swapped = swap();
        });
        outcome.result = formatter.run();
        ended = true;
        swapper.join();
        EXPECT_TRUE(swapped);
        return outcome;
    };
    for (auto& path : paths) {
        for (int i = 0; i < 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(formatUsb3(path.code, "Timed", {}, {}).result, 0);
            path.length = std::min(path.length, std::chrono::steady_clock::now() - start);
        }
    }

    // The chosen drive is pulled and the other one plugged at moments spread from the run's start
    // to a little past its usual end, on both paths.
    constexpr int kRuns = 100;
    int changedDuringRun = 0, failed = 0, touched = 0, touchedAndSucceeded = 0;
    for (int run = 0; run < kRuns; ++run) {
        const Path& path = paths[run % 2];
        const auto delay = path.length * (run / 2) / (kRuns / 2 - 10);
        const std::string label = "Run" + std::to_string(run);
        SCOPED_TRACE(label + " on " + std::to_string(path.code));
        Outcome outcome = formatUsb3(path.code, label, delay, [] {
            std::string why;
            return nsh::simulator::unplugDrive("usb3", why) && nsh::simulator::plugDrive("spare", why);
        });
        const int result = outcome.result;
        ASSERT_EQ(diskNumber("spare"), number);
        const bool untouched = spareIsUntouched();
        EXPECT_TRUE(untouched) << "result " << result;
        touched += !untouched;
        touchedAndSucceeded += !untouched && result == 0;
        changedDuringRun += outcome.swappedDuringRun;
        failed += result != 0;

        // Back as it was: the chosen drive takes its number again.
        ASSERT_TRUE(nsh::simulator::unplugDrive("spare", error)) << error;
        ASSERT_TRUE(nsh::simulator::plugDrive("usb3", error)) << error;
        ASSERT_EQ(diskNumber("usb3"), number);
        // A run that says it succeeded formatted the chosen drive, all of it.
        if (result == 0) {
            json usb3 = drive("usb3")["volumes"];
            ASSERT_EQ(usb3.size(), 1u);
            EXPECT_EQ(usb3[0]["label"], label);
            EXPECT_EQ(usb3[0]["fileSystem"], "NTFS");
        }
    }
    std::printf("%d runs: the number changed hands during %d of them; %d failed; the other drive was touched in %d, "
                "%d of which said success\n",
                kRuns, changedDuringRun, failed, touched, touchedAndSucceeded);
    EXPECT_GE(changedDuringRun, kRuns / 4);
}

// The format tool started by the console user, an ordinary account, who finds the disk's interface
// path by its number as the system account does: refused with the elevation's
// text while the session does not name that user an administrator, or the session is locked, and
// for any other user; it formats once the session names the console user an administrator and is
// active. Whatever is refused leaves the volume as it was.
TEST(DiskElevationSystemTest, TheConsoleUsersFormatToolRunsElevatedOnlyForTheSessionsAdministrator)
{
    constexpr uid_t kConsole = 4477;
    constexpr int kRefused = static_cast<int>(kErrorElevationRequired & 0xFF);
    nsh::test::TempRoot root;
    fs::permissions(root.path(), fs::perms(0755));
    nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin");
    // The tool's exit code; a failure for another reason than the elevation is told apart.
    // ARGUMENT: the drive letter and the label, "E Mine".
    auto format = [](const std::string& argument) {
        const std::string letter = argument.substr(0, 1), label = argument.substr(2);
        nsh::shell::ToolRun run =
            nsh::shell::runTool(nsh::shell::toolProgram("format"), {letter + ":", "/FS:NTFS", "/V:" + label, "/Q", "/Y"});
        if (!run.started || run.timedOut)
            return -1;
        if (run.exitCode != 0 && run.output.find(kElevationRefused) == std::string::npos)
            return 1000 + run.exitCode;
        return run.exitCode;
    };
    // ARGUMENT: a disk number and the interface path the system account finds for it; 1 when the
    // user finds the same, which a run pins its disk with.
    auto sameDiskPath = [](const std::string& argument) {
        const size_t blank = argument.find(' ');
        return machineFormatterSystem()->diskPath(std::stoi(argument.substr(0, blank))) == argument.substr(blank + 1) ? 1 : 0;
    };
    // Forked before the machine starts its threads.
    nsh::test::OtherUserAgent console(kConsole, {format, sameDiskPath});
    nsh::test::OtherUserAgent other(kConsole + 1, {format});
    for (bool administrator : {false, true}) {
        SCOPED_TRACE(administrator ? "named an administrator" : "an ordinary user");
        auto description = formattingMachine();
        description.session.uid = kConsole;
        description.session.userName = "console";
        description.session.administrator = administrator;
        nsh::test::TestMachine machine{description};
        // The first volume of the usb3 drive: its letter and its label.
        auto volume = [&] {
            const json status = machine.machine().status();
            for (const auto& d : status["drives"])
                if (d["name"] == "usb3" && !d["volumes"].empty())
                    return d["volumes"][0];
            return json();
        };
        ASSERT_TRUE(volume().is_object());
        int number = -1;
        const json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == "usb3")
                number = d["diskNumber"].get<int>();
        const std::string path = machineFormatterSystem()->diskPath(number);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(console.run(1, std::to_string(number) + " " + path), 1);
        const std::string letter = volume()["letter"].get<std::string>();
        const json before = volume()["label"];
        EXPECT_EQ(other.run(0, letter + " Other"), kRefused);
        EXPECT_EQ(volume()["label"], before);
        std::string error;
        ASSERT_TRUE(nsh::simulator::changeSession("lock", error)) << error;
        EXPECT_EQ(console.run(0, letter + " Locked"), kRefused);
        EXPECT_EQ(volume()["label"], before);
        ASSERT_TRUE(nsh::simulator::changeSession("unlock", error)) << error;
        EXPECT_EQ(console.run(0, letter + " Mine"), administrator ? 0 : kRefused);
        EXPECT_EQ(volume()["label"], administrator ? json("Mine") : before);
    }
    nsh::shell::setToolFolder({});
}

// The console administrator's own formatter, as the main program runs it after a first
// administrator, on a system the version table does not know (the legacy path, which finds the new
// volumes and their letters itself): the disk is formatted, and the system disk is refused by the
// formatter's own check before any tool starts. The user gets no data access to a disk or a volume,
// so every look the formatter takes at them must be a query.
TEST(DiskElevationSystemTest, TheConsoleAdministratorsLegacyFormatFindsItsVolumesAndRefusesTheSystemDisk)
{
    constexpr uid_t kConsole = 4478;
    constexpr int kToolRan = 100;
    nsh::test::TempRoot root;
    fs::permissions(root.path(), fs::perms(0755));
    // The shared temporary folder, where the user's own is made for the partitioning script.
    fs::create_directories(root.path() / "tmp");
    fs::permissions(root.path() / "tmp", fs::perms(01777));
    nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin");
    // ARGUMENT: the disk number. The run's result; kToolRan when it failed after a tool had run.
    auto format = [](const std::string& argument) {
        auto system = std::make_shared<LegacySystem>(0);
        DiskFormatter formatter(std::stoi(argument), "MBR", system);
        formatter.addPartition("Mine", "NTFS", 0);
        const int result = formatter.run();
        return result != 0 && !system->tools.empty() ? kToolRan : result;
    };
    // Forked before the machine starts its threads.
    nsh::test::OtherUserAgent console(kConsole, {format});
    auto description = formattingMachine();
    description.windowsVersion = "10.0";
    description.session.uid = kConsole;
    description.session.userName = "console";
    description.session.administrator = true;
    nsh::test::TestMachine machine{description};
    auto drive = [&](const std::string& name) {
        const json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                return d;
        return json();
    };

    EXPECT_EQ(console.run(0, std::to_string(drive("system")["diskNumber"].get<int>())), DiskFormatter::kSystemDisk);
    ASSERT_EQ(drive("system")["volumes"].size(), 1u);
    EXPECT_EQ(drive("system")["volumes"][0]["label"], "System");

    EXPECT_EQ(console.run(0, std::to_string(drive("usb3")["diskNumber"].get<int>())), 0);
    const json volumes = drive("usb3")["volumes"];
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]["label"], "Mine");
    EXPECT_EQ(volumes[0]["fileSystem"], "NTFS");
    nsh::shell::setToolFolder({});
}

} // namespace
