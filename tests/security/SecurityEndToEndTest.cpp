// Enabling and disabling encryption end to end on the default machine's k7: the shipped service
// and nsh_simulator as separate processes, this process as the main program's side (its device
// model, the security chains, the formatting worker with the real partitioning and format tools).
// Only the k7's disk is formatted, labelled with the drive's name; a wrong password changes
// nothing; the right one disables encryption and formats the disk again.
#include "RunSupport.h"
#include "system/kinds/ShippedService.h"

#include "devicemodel/NSHDevice.h"
#include "app/support/ModelFixture.h"
#include "platform/shell/ToolRun.h"
#include "platform/window/TaskQueue.h"
#include "simulator/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace kindstest;
const std::string kK7 = "97341094210FFD1C";

// Formats on a worker as the program does, with No to every question.
struct WorkerHost : NSHFormatHost {
    void inform(const std::string& message) override { calls.push_back("inform:" + message); }
    bool askReformat(const std::string&) override
    {
        calls.push_back("ask");
        return false;
    }
    void openDiskManagement() override {}
    void formatEnded(const std::string& id, bool formatted) override
    {
        calls.push_back("ended:" + id + (formatted ? ":formatted" : ":not formatted"));
    }
    std::vector<std::string> calls;
};

struct SecurityEndToEndTest : ::testing::Test, nsh::test::ModelFixture {
    void SetUp() override
    {
        nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin");
        ASSERT_TRUE(machine.isReady());
        ASSERT_TRUE(shipped.isRunning());
        startController();
        ASSERT_TRUE(pump([&] { return controller->findDevice(kK7) && controller->findDevice(kK7)->isReady(); }));
    }
    void TearDown() override { nsh::shell::setToolFolder({}); }

    // Runs the formatting the run asked for, on a worker; the test thread's loop runs meanwhile.
    int formatWhatTheRunAsked()
    {
        EXPECT_EQ(host.formats.size(), 1u);
        if (host.formats.empty())
            return -100;
        NSHFormatValues values = host.formats.back();
        host.formats.clear();
        std::atomic<bool> done{false};
        int result = 0;
        auto queue = nsh::window::currentTaskQueue();
        std::thread worker([&] {
            result = runFormatting(values, formatHost);
            done = true;
            queue->post([] {});
        });
        EXPECT_TRUE(pump([&] { return done.load(); }));
        worker.join();
        return result;
    }

    RunningMachine machine{nsh::test::defaultMachineFile(), tempRoot.path()};
    ShippedService shipped;
    nsh::test::RecordingHost host{controller};
    WorkerHost formatHost;
    NSHSecurityRun* current = nullptr;
    nsh::test::RunObject object{*programRoot, current};
};

TEST_F(SecurityEndToEndTest, EnableThenResetWithAWrongAndTheRightPassword)
{
    nlohmann::json others = kindstest::otherDrives("k7");
    NSHDevice* k7 = controller->findDevice(kK7);
    ASSERT_FALSE(k7->isEncryptionEnabled());
    std::string name = k7->getName();

    NSHFirstAdminRun enable(*programRoot, nsh::test::kReplyTo, host);
    current = &enable;
    ASSERT_TRUE(enable.start(k7, "Admin", "admin-pw"));
    ASSERT_TRUE(pump([&] { return !enable.isRunning(); }));
    ASSERT_EQ(host.count("admin:" + kK7 + ":1:Admin"), 1u);
    EXPECT_TRUE(k7->isFormatting());
    EXPECT_EQ(formatWhatTheRunAsked(), 0);
    EXPECT_EQ(formatHost.calls, std::vector<std::string>{"ended:" + kK7 + ":formatted"});
    EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
    EXPECT_EQ(kindstest::otherDrives("k7"), others);
    ASSERT_TRUE(pump([&] { return k7->getUserCount() == 1; }));
    EXPECT_TRUE(k7->isEncryptionEnabled());

    // A wrong password: the drive keeps its encryption and nothing is formatted.
    NSHResetRun reset(*programRoot, nsh::test::kReplyTo, host);
    current = &reset;
    host.calls.clear();
    ASSERT_TRUE(reset.start(k7, 1, "not-it"));
    ASSERT_TRUE(pump([&] { return !reset.isRunning(); }));
    EXPECT_EQ(host.count("message:The password you entered is false. Please try again."), 1u);
    EXPECT_TRUE(host.formats.empty());
    EXPECT_TRUE(k7->isEncryptionEnabled());
    EXPECT_FALSE(k7->isFormatting());

    // The right one: encryption disabled, the disk formatted again, no users left.
    k7->setFormatting(false);
    ASSERT_TRUE(reset.start(k7, 1, "admin-pw"));
    ASSERT_TRUE(pump([&] { return !reset.isRunning(); }));
    formatHost.calls.clear();
    EXPECT_EQ(formatWhatTheRunAsked(), 0);
    EXPECT_EQ(formatHost.calls, std::vector<std::string>{"ended:" + kK7 + ":formatted"});
    ASSERT_TRUE(pump([&] { return k7->getUserCount() == 0 && !k7->isEncryptionEnabled(); }));
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "no users");
    EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
    EXPECT_EQ(kindstest::otherDrives("k7"), others);
}

} // namespace
