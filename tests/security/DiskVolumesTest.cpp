// The disk work of a security change on the simulated machine: locking and dismounting a drive's
// volumes (a busy volume, a disk without volumes, a disk that is no longer the drive's), the rescan
// that leaves no script file behind, the disk refresh and the rescan step's pauses; and the
// worker that hands a job's end back to the thread that started it.
#include "security/NSHDiskVolumes.h"
#include "ui/NSHDiskWork.h"

#include "common/system/WindowsVersion.h"
#include "platform/shell/TempFiles.h"
#include "platform/shell/ToolRun.h"
#include "platform/window/EventLoop.h"
#include "simulator/MachineSettings.h"
#include "MachineStatus.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DiskVolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin");
        WindowsVersion::resetForTesting();
    }
    void TearDown() override
    {
        nsh::shell::setToolFolder({});
        WindowsVersion::resetForTesting();
    }

    json drive(const std::string& name) { return nsh::test::machineDrive(*machine, name); }
    int diskNumber(const std::string& name) { return drive(name)["diskNumber"].get<int>(); }
    std::vector<bool> mounted(const std::string& name)
    {
        std::vector<bool> result;
        json volumes = drive(name)["volumes"];
        for (const auto& v : volumes)
            result.push_back(v["mounted"].get<bool>() && !v["locked"].get<bool>());
        return result;
    }
    size_t temporaryFiles()
    {
        std::error_code ec;
        size_t count = 0;
        for (auto it = fs::directory_iterator(nsh::shell::temporaryFolder(), ec); !ec && it != fs::directory_iterator(); ++it)
            ++count;
        return count;
    }
    void useMachine(const std::string& windowsVersion = "6.1")
    {
        auto description = nsh::test::loadMachine(nsh::test::defaultMachineFile());
        description.windowsVersion = windowsVersion;
        machine = std::make_unique<nsh::test::TestMachine>(description);
        std::string error;
        ASSERT_TRUE(nsh::simulator::publishMachineSettings(description, error)) << error;
    }

    nsh::test::TempRoot root;
    std::unique_ptr<nsh::test::TestMachine> machine;
};

TEST_F(DiskVolumesTest, EveryVolumeOfTheDiskIsDismountedAndUnlockedAndNoOtherDiskIsTouched)
{
    useMachine();
    ASSERT_EQ(mounted("usb3"), (std::vector<bool>{true, true}));
    EXPECT_TRUE(lockAndDismountDiskVolumes(diskNumber("usb3"), diskPathOfNumber(diskNumber("usb3"))));
    EXPECT_EQ(mounted("usb3"), (std::vector<bool>{false, false}));
    json volumes = drive("usb3")["volumes"];
    for (const auto& d : volumes)
        EXPECT_FALSE(d["locked"].get<bool>());
    for (const char* other : {"system", "k7", "combo", "foreign"})
        for (bool m : mounted(other))
            EXPECT_TRUE(m) << other;
}

TEST_F(DiskVolumesTest, ABusyVolumeEndsTheWalkWithFalseAndStaysMounted)
{
    useMachine();
    std::string error;
    ASSERT_TRUE(machine->machine().setInUse("usb3", true, error)) << error;
    EXPECT_FALSE(lockAndDismountDiskVolumes(diskNumber("usb3")));
    EXPECT_EQ(mounted("usb3"), (std::vector<bool>{true, true}));
}

// Only the system account opens a volume for the access its lock takes; the console user's programs
// never get it, administrator or not. For them the volumes are not busy: they are left to the
// drive's own lock (the service's), which dismounts them and refuses while one is in use.
TEST_F(DiskVolumesTest, AUserWhoMayNotLockTheVolumesLeavesThemToTheDrivesLock)
{
    fs::permissions(root.path(), fs::perms(0755));
    // Forked before the machine starts its threads.
    nsh::test::OtherUserAgent console(4479, {[](const std::string& argument) {
        const int disk = std::stoi(argument);
        return lockAndDismountDiskVolumes(disk, diskPathOfNumber(disk)) ? 1 : 0;
    }});
    auto description = nsh::test::loadMachine(nsh::test::defaultMachineFile());
    description.session.uid = 4479;
    description.session.userName = "console";
    description.session.administrator = true;
    machine = std::make_unique<nsh::test::TestMachine>(description);
    for (bool inUse : {false, true}) {
        SCOPED_TRACE(inUse ? "a file open" : "nothing open");
        std::string error;
        ASSERT_TRUE(machine->machine().setInUse("usb3", inUse, error)) << error;
        EXPECT_EQ(console.run(0, std::to_string(diskNumber("usb3"))), 1);
        EXPECT_EQ(mounted("usb3"), (std::vector<bool>{true, true}));
    }
}

TEST_F(DiskVolumesTest, NoVolumesIsTrueAndAWrongOrMissingDiskIsLeftAlone)
{
    useMachine();
    EXPECT_TRUE(lockAndDismountDiskVolumes(250)); // no disk, no volumes
    EXPECT_FALSE(lockAndDismountDiskVolumes(-1));
    // The drive's disk number now names another disk: nothing of that disk is dismounted.
    std::string k7Path = diskPathOfNumber(diskNumber("k7"));
    ASSERT_FALSE(k7Path.empty());
    EXPECT_FALSE(lockAndDismountDiskVolumes(diskNumber("usb3"), k7Path));
    EXPECT_EQ(mounted("usb3"), (std::vector<bool>{true, true}));
    EXPECT_FALSE(refreshDiskByNumber(diskNumber("usb3"), k7Path));
}

TEST_F(DiskVolumesTest, TheRescanRunsTheToolAndDeletesItsScriptEachTime)
{
    useMachine();
    size_t before = temporaryFiles();
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(diskpartRescan(), 0u);
    EXPECT_EQ(temporaryFiles(), before);
    int number = diskNumber("k7");
    EXPECT_TRUE(refreshDiskByNumber(number));
    EXPECT_EQ(diskNumber("k7"), number); // a rescan keeps the numbers
    EXPECT_FALSE(refreshDiskByNumber(250));

    // Without the tool the rescan reports no exit code and still leaves nothing behind.
    nsh::shell::setToolFolder(root.path() / "no-tools");
    EXPECT_EQ(diskpartRescan(), 0u);
    EXPECT_EQ(temporaryFiles(), before);
}

TEST_F(DiskVolumesTest, TheRescanStepPausesAroundItsTwoStepsOnNewerSystemsOnly)
{
    struct Case {
        const char* version;
        bool runs;
    } cases[] = {{"6.1", true}, {"6.0", true}, {"5.2", false}, {"5.1", false}};
    for (const auto& c : cases) {
        machine.reset();
        useMachine(c.version);
        WindowsVersion::resetForTesting();
        std::vector<std::chrono::milliseconds> pauses;
        bool ran = rescanAndRefreshDisk(diskNumber("k7"), [&](std::chrono::milliseconds d) { pauses.push_back(d); });
        EXPECT_EQ(ran, c.runs) << c.version;
        EXPECT_EQ(pauses.size(), c.runs ? 3u : 0u) << c.version;
        for (auto pause : pauses)
            EXPECT_EQ(pause, std::chrono::milliseconds(1000));
    }
}

TEST(DiskWorkTest, TheJobRunsOnTheWorkerAndItsEndOnTheStartingThread)
{
    auto loop = nsh::window::EventLoop::current();
    std::thread::id owner = std::this_thread::get_id(), jobThread, doneThread;
    NSHDiskWork work;
    std::atomic<bool> release{false};
    bool done = false;
    ASSERT_TRUE(work.start(
        [&] {
            jobThread = std::this_thread::get_id();
            while (!release)
                std::this_thread::yield();
        },
        [&] {
            doneThread = std::this_thread::get_id();
            done = true;
        }));
    EXPECT_TRUE(work.isBusy());
    EXPECT_FALSE(work.start([] {}, [] {})); // one job at a time
    release = true;
    ASSERT_TRUE(loop->runUntil([&] { return done; }, std::chrono::seconds(20)));
    EXPECT_NE(jobThread, owner);
    EXPECT_EQ(doneThread, owner);
    EXPECT_FALSE(work.isBusy());
    // The next job may start once the end has run.
    bool second = false;
    ASSERT_TRUE(work.start([] {}, [&] { second = true; }));
    ASSERT_TRUE(loop->runUntil([&] { return second; }, std::chrono::seconds(20)));
}

TEST(DiskWorkTest, AnOwnerThatGoesFirstNeitherWaitsNorGetsTheEnd)
{
    auto loop = nsh::window::EventLoop::current();
    bool done = false;
    // The job waits for the test, within a bound: an owner that waited for it would show here as
    // a job that ended before its owner was gone.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        NSHDiskWork work;
        ASSERT_TRUE(work.start(
            [release, ended] {
                auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!*release && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
                *ended = true;
            },
            [&] { done = true; }));
    }
    EXPECT_FALSE(*ended);
    EXPECT_EQ(NSHDiskWork::leftoverJobCount(), 1u);
    *release = true;
    // The process waits for the jobs left, at its end; their ends reach no owner.
    NSHDiskWork::joinLeftoverJobs();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(NSHDiskWork::leftoverJobCount(), 0u);
    loop->runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(done);

    // A job that had ended when its owner went is not left behind.
    {
        NSHDiskWork work;
        ASSERT_TRUE(work.start([] {}, [] {}));
        ASSERT_TRUE(loop->runUntil([&] { return !work.isBusy(); }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(NSHDiskWork::leftoverJobCount(), 0u);
}

} // namespace
