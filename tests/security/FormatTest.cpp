// The formatting worker on the simulated machine: the partition style by size and system, a run
// bound to its drive's disk (a disk that took the number meanwhile is left alone), the refusal of
// large disks on older systems, the dual-RAID layout, the question after a failure and the end
// announced with the run's own drive; and the host that hands the worker's calls to the GUI thread.
#include "security/NSHFormat.h"
#include "security/NSHGuiFormatHost.h"

#include "platform/device/DiskAdministration.h"
#include "platform/shell/ToolRun.h"
#include "platform/window/EventLoop.h"
#include "platform/window/TaskQueue.h"
#include "MachineStatus.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using nlohmann::json;
// The shift is done on a 64-bit value because sizes such as 1000 * kGiB, about 1.07e12 bytes, do
// not fit 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

// Each call becomes one string in a single list, so a test compares the whole sequence: a missing,
// extra or reordered call fails it, not just a wrong text.
struct RecordingHost : NSHFormatHost {
    void inform(const std::string& message) override { calls.push_back("inform:" + message); }
    bool askReformat(const std::string& reason) override
    {
        // An empty reason is recorded as a bare "ask", which lets a test tell a question without
        // an explanation from one that carries it.
        calls.push_back(reason.empty() ? "ask" : "ask:" + reason);
        return reformat;
    }
    void openDiskManagement() override { calls.push_back("diskmgmt"); }
    void formatEnded(const std::string& deviceId, bool formatted) override
    {
        calls.push_back("ended:" + deviceId + (formatted ? ":formatted" : ":not formatted"));
    }
    std::vector<std::string> calls;
    // The answer given to every question. No is the default, so a failed run goes straight on to
    // its end unless the test sets Yes.
    bool reformat = false;
};

// The machine's own system, reporting another version and recording the tools it runs.
class VersionSystem : public DiskFormatter::System {
public:
    // Only the version code is replaced; paths, volumes, clock and tools still come from the
    // simulated machine, so a run on this system really changes its disks.
    explicit VersionSystem(WindowsVersionCode code) : m_code(code) {}
    WindowsVersionCode versionCode() override { return m_code; }
    DiskFormatter::ToolResult runTool(const std::string& tool, const std::vector<std::string>& arguments) override
    {
        // Noted before the tool runs, so a tool that fails is in the list as well.
        tools.push_back(tool);
        return m_machine->runTool(tool, arguments);
    }
    std::string diskPath(int diskNumber) override { return m_machine->diskPath(diskNumber); }
    std::vector<DiskFormatter::Volume> volumesOfDisk(int diskNumber) override { return m_machine->volumesOfDisk(diskNumber); }
    std::chrono::steady_clock::time_point now() override { return m_machine->now(); }
    void pause(std::chrono::milliseconds duration) override { m_machine->pause(duration); }
    std::vector<std::string> tools;

private:
    WindowsVersionCode m_code;
    std::shared_ptr<DiskFormatter::System> m_machine = machineFormatterSystem();
};

TEST(PartitionChoiceTest, TwoTebibytesAndTheSystemDecide)
{
    // The limit itself already counts as large: one byte below it gives Mbr on 104 and on 107
    // alike, while exactly kMbrLimit gives Gpt on 106 but Refused on 105. The code 0 is treated
    // like an older system, which matters only from the limit on: size 0 is still Mbr.
    struct Case {
        uint64_t size;
        WindowsVersionCode code;
        NSHPartitionChoice choice;
    } cases[] = {
        {kMbrLimit - 1, 104, NSHPartitionChoice::Mbr},   {kMbrLimit - 1, 107, NSHPartitionChoice::Mbr},
        {0, 0, NSHPartitionChoice::Mbr},                 {kMbrLimit, 106, NSHPartitionChoice::Gpt},
        {3 * kMbrLimit, 107, NSHPartitionChoice::Gpt},   {kMbrLimit, 105, NSHPartitionChoice::Refused},
        {kMbrLimit, 0, NSHPartitionChoice::Refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(partitionChoiceFor(c.size, c.code), c.choice) << c.size << " on " << c.code;
}

class FormatTest : public ::testing::Test {
protected:
    // The tool folder is set through a free function and outlives the fixture, so TearDown puts
    // the empty path back for the tests that follow.
    void SetUp() override { nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin"); }
    void TearDown() override { nsh::shell::setToolFolder({}); }

    json drive(const std::string& name) { return nsh::test::machineDrive(machine, name); }
    std::vector<std::string> labels(const std::string& name) { return nsh::test::volumeLabels(machine, name); }
    // Number and path are both read from the machine at the time of the call and therefore name
    // the same disk. A test that wants a mismatch changes one of them afterwards. The size of 1000
    // GiB stays below two tebibytes, so the version of the system does not lead to a refusal.
    NSHFormatValues valuesFor(const std::string& name)
    {
        NSHFormatValues values;
        values.deviceId = "ID-" + name;
        values.diskNumber = drive(name)["diskNumber"].get<int>();
        values.diskPath = diskPathFor(values.diskNumber);
        values.deviceSize = 1000 * kGiB;
        // The blank is deliberate input: the volume label expected after a run is "Myk7".
        values.deviceName = "My k7";
        return values;
    }
    std::string diskPathFor(int number) { return machineFormatterSystem()->diskPath(number); }

    // Members are built in this order and destroyed in reverse, so the temporary root exists
    // before the machine and goes after it.
    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
    RecordingHost host;
};

TEST_F(FormatTest, ARunFormatsItsOwnDiskOnlyAndAnnouncesItsDrive)
{
    // Taken before the run, as the volumes of the other drives are compared with this state
    // afterwards.
    auto before = machine.machine().status();
    EXPECT_EQ(runFormatting(valuesFor("k7"), host), 0);
    EXPECT_EQ(labels("k7"), std::vector<std::string>{"Myk7"});
    EXPECT_EQ(host.calls, std::vector<std::string>{"ended:ID-k7:formatted"});
    for (const char* other : {"system", "usb3", "combo", "zephyr", "foreign"})
        EXPECT_EQ(drive(other)["volumes"], [&] {
            for (const auto& d : before["drives"])
                if (d["name"] == other)
                    return d["volumes"];
            return json();
        }()) << other;
}

TEST_F(FormatTest, ADiskThatIsNoLongerTheRunsIsLeftAloneAndTheFailureAsked)
{
    // The run learnt the k7's disk; the number it holds now names the usb3's disk.
    NSHFormatValues values = valuesFor("k7");
    // Only the number changes; diskPath still belongs to the k7. That disagreement is what the run
    // has to notice before it touches either disk.
    values.diskNumber = drive("usb3")["diskNumber"].get<int>();
    // Yes to the question opens the disk management and does not start a second format, as the
    // recorded calls show.
    host.reformat = true;
    EXPECT_EQ(runFormatting(values, host), DiskFormatter::kWrongDisk);
    EXPECT_EQ(labels("usb3"), (std::vector<std::string>{"Desk", "DESK2"}));
    EXPECT_EQ(labels("k7"), std::vector<std::string>{"k7 Enterprise"});
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ask", "diskmgmt", "ended:ID-k7:not formatted"}));
}

// The machine's tools as a user whom the system refuses the administrators' rights meets them.
class RefusedSystem : public VersionSystem {
public:
    // The version is a recent one, so the only obstacle the run meets is the refused tool.
    RefusedSystem() : VersionSystem(107) {}
    DiskFormatter::ToolResult runTool(const std::string& tool, const std::vector<std::string>&) override
    {
        tools.push_back(tool);
        // Nothing is passed on to the machine, so its disks stay as they were. The 228 has to come
        // back unchanged as the result of the run.
        return {true, 228, std::string(nsh::device::kElevationRefused) + "\n"};
    }
};

TEST_F(FormatTest, AFormatRefusedTheAdministratorsRightsSaysSoInItsQuestion)
{
    auto system = std::make_shared<RefusedSystem>();
    EXPECT_EQ(runFormatting(valuesFor("k7"), host, system), 228);
    // One entry only: after the refusal no further tool is tried.
    EXPECT_EQ(system->tools, std::vector<std::string>{"diskpart"});
    EXPECT_EQ(labels("k7"), std::vector<std::string>{"k7 Enterprise"});
    EXPECT_EQ(host.calls, (std::vector<std::string>{std::string("ask:") + kFormatNeedsAdministratorText,
                                                    "ended:ID-k7:not formatted"}));
}

TEST(FormatFailureReasonTest, TheRightsOrTheToolsFirstLine)
{
    // The refusal is recognised by the first line, whether it ends in "\n" or "\r\n" and whatever
    // follows. Other output gives its own first line, and empty output an empty reason.
    struct Case {
        std::string output;
        std::string reason;
    } cases[] = {
        {std::string(nsh::device::kElevationRefused) + "\n", kFormatNeedsAdministratorText},
        {std::string(nsh::device::kElevationRefused) + "\r\nmore", kFormatNeedsAdministratorText},
        {"The volume is in use.\nDetails", "The volume is in use."},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatFailureReason(c.output), c.reason) << c.output;
}

TEST_F(FormatTest, LargeDisksAreRefusedOnOlderSystemsAndTheEndStillAnnounced)
{
    for (bool dualRaid : {false, true}) {
        // Both passes share the fixture's host, so the calls of the first would otherwise show up
        // in the second.
        host.calls.clear();
        NSHFormatValues values = valuesFor("k7");
        // Exactly the limit, the smallest size that version 105 refuses.
        values.deviceSize = kMbrLimit;
        values.dualRaid = dualRaid;
        auto system = std::make_shared<VersionSystem>(105);
        EXPECT_EQ(runFormatting(values, host, system), -1);
        // The refusal comes before any tool has started, and it is told with inform, not asked as
        // a failure.
        EXPECT_TRUE(system->tools.empty());
        EXPECT_EQ(host.calls, (std::vector<std::string>{std::string("inform:") + (dualRaid ? kDualRaidRefusalText : kRefusalText),
                                                        "ended:ID-k7:not formatted"}));
    }
    EXPECT_EQ(labels("k7"), std::vector<std::string>{"k7 Enterprise"});
}

TEST_F(FormatTest, ADualRaidRunMakesTwoVolumesOfTheGivenSplit)
{
    NSHFormatValues values = valuesFor("k7");
    values.dualRaid = true;
    // The split is given in sectors while the machine reports lengths in bytes, hence the division
    // here and the plain 200 * kGiB expected below.
    values.raid0Size = 200 * kGiB / kSectorSize;
    values.raid1Size = 1;
    EXPECT_EQ(runFormatting(values, host), 0);
    json volumes = drive("k7")["volumes"];
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0]["label"], "RAID0");
    EXPECT_EQ(volumes[0]["length"], 200 * kGiB);
    EXPECT_EQ(volumes[1]["label"], "RAID1");
}

TEST(GuiFormatHostTest, TheWorkersCallsRunOnTheGuiThreadAndCloseReleasesAWaitingWorker)
{
    auto loop = nsh::window::EventLoop::current();
    auto queue = nsh::window::currentTaskQueue();
    // A default thread id belongs to no thread, so asked also tells whether the callback ran at
    // all.
    std::thread::id gui = std::this_thread::get_id(), asked;
    bool block = false, closed = false;
    // The callback is written inside the host's own construction, so it reaches the host through
    // this pointer, which is set before any worker asks.
    NSHGuiFormatHost* hostPointer = nullptr;
    NSHGuiFormatHost host({nullptr,
                           [&](const std::string&) {
                               asked = std::this_thread::get_id();
                               // Closing from inside the callback releases the worker with No, so
                               // the true returned afterwards no longer reaches it.
                               if (block) {
                                   // A box still open when the program ends: the host is closed.
                                   hostPointer->close();
                                   closed = true;
                               }
                               return true;
                           },
                           nullptr, nullptr});
    hostPointer = &host;
    std::atomic<bool> answer{false};
    // The worker asks while the GUI thread runs its loop; the worker's end wakes the loop.
    auto askFromWorker = [&] {
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            answer = host.askReformat({});
            finished = true;
            // The empty task wakes the loop, which then checks its condition again and sees
            // finished.
            queue->post([] {});
        });
        // The loop has to run before the join: the callback needs this thread, and joining first
        // would leave both threads waiting for each other.
        EXPECT_TRUE(loop->runUntil([&] { return finished.load(); }, std::chrono::seconds(20)));
        worker.join();
    };
    askFromWorker();
    EXPECT_TRUE(answer);
    EXPECT_EQ(asked, gui);

    block = true;
    askFromWorker();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(answer); // the answer of a closed host is No
    // Once closed nothing runs on the GUI thread any more.
    asked = {};
    // No loop runs during this call, so the join returns only because a closed host answers
    // without the GUI thread.
    std::thread third([&] { answer = host.askReformat({}); });
    third.join();
    EXPECT_FALSE(answer);
    // The condition is never true, so the loop runs for its 20 ms and gives a wrongly queued
    // callback the chance to set asked.
    loop->runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(asked, std::thread::id());
}

} // namespace
