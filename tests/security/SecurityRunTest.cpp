// The security chains against the scripted service, with no display: every request of a run goes
// to the drive chosen at the start, a cancelled run adds nothing and ignores its late answer, a
// refused or unanswered step gives the drive back the flags of what it is and has the drive read
// again, an answer given up on reaches no later request, the wait runs through the
// disk work, a drive that goes ends its run, and the formatting worker gets the run's own values.
#include "security/NSHSecurityRun.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "devicemodel/NSHUser.h"
#include "app/support/ModelFixture.h"
#include "common/bus/MessageVocabulary.h"
#include "RunSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace v = vocabulary;
using nsh::test::kReplyTo;
using nsh::test::RecordingHost;
using nsh::test::RunObject;
using nsh::test::ScriptedDrive;
using nsh::test::standardDrive;

ScriptedDrive k7(const std::string& id, bool encrypted)
{
    ScriptedDrive drive = standardDrive(v::kTypeK7Enterprise, id);
    if (!encrypted) {
        drive.users.clear();
        drive.answers[v::kGetUsers] = {};
    }
    drive.answers[v::kGetCapabilities] = {"0", "0", "0", "0", "0", "0", "0"};
    drive.answers[v::kAddUser] = {"1"};
    drive.answers[v::kUnlock] = {"1"};
    drive.answers[v::kCheckUserPassword] = {"1"};
    drive.answers[v::kDisableEncryption] = {"1"};
    drive.answers[v::kGetDiskNumber] = {id == "K7A" ? "2" : "3"};
    drive.answers[v::kGetDeviceName] = {"Drive " + id};
    return drive;
}

struct SecurityRunTest : ::testing::Test, nsh::test::ModelFixture {
    void SetUp() override
    {
        service.start();
    }
    void startWith(const std::vector<ScriptedDrive>& drives)
    {
        for (const auto& d : drives)
            service.addDrive(d, false);
        startController();
        ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == static_cast<int>(drives.size()); }));
        settle();
    }
    NSHDevice* drive(const std::string& id) { return controller->findDevice(id); }
    // The commands a run sent, with the drive they went to.
    std::vector<std::string> runRequests()
    {
        std::vector<std::string> result;
        for (const auto& r : service.requests())
            if (nsh::test::repliesTo(r.replyToObject, kReplyTo))
                result.push_back(r.receiver + ":" + r.command);
        return result;
    }

    bool sentByRun(const std::string& command, const std::string& receiver = "")
    {
        for (const auto& r : service.requests())
            if (nsh::test::repliesTo(r.replyToObject, kReplyTo) && r.command == command && (receiver.empty() || r.receiver == receiver))
                return true;
        return false;
    }

    // A reset by user 1 or an enabling by "boss" on the drive, the answers going to it; null when
    // it did not start.
    std::unique_ptr<NSHSecurityRun> startRun(bool reset, const std::string& id)
    {
        std::unique_ptr<NSHSecurityRun> run;
        bool started = false;
        if (reset) {
            auto disabling = std::make_unique<NSHResetRun>(*programRoot, kReplyTo, host);
            started = disabling->start(drive(id), 1, "s3cret");
            run = std::move(disabling);
        } else {
            auto enabling = std::make_unique<NSHFirstAdminRun>(*programRoot, kReplyTo, host);
            started = enabling->start(drive(id), "boss", "s3cret");
            run = std::move(enabling);
        }
        if (!started)
            return nullptr;
        current = run.get();
        return run;
    }

    RecordingHost host{controller};
    NSHSecurityRun* current = nullptr;
    RunObject object{*programRoot, current};
};

TEST_F(SecurityRunTest, EnablingRunsTheWholeChainOnTheChosenDriveOnly)
{
    startWith({k7("K7A", false), k7("K7B", false)});
    NSHFirstAdminRun run(*programRoot, kReplyTo, host);
    current = &run;
    ASSERT_TRUE(run.start(drive("K7A"), "boss", "s3cret"));
    EXPECT_FALSE(run.start(drive("K7B"), "other", "x")); // one run at a time
    ASSERT_TRUE(pump([&] { return !host.formats.empty(); }));

    EXPECT_EQ(runRequests(), (std::vector<std::string>{"K7A:Command_GetCapabilities", "K7A:Command_AddUser",
                                                       "K7A:Command_Unlock", "K7A:Command_GetDiskNumber",
                                                       "K7A:Command_GetDeviceSize", "K7A:Command_GetDeviceName"}));
    auto addUser = service.requestsNamed(v::kAddUser);
    ASSERT_EQ(addUser.size(), 1u);
    EXPECT_EQ(addUser[0].arguments, (std::vector<std::string>{"boss", "s3cret", "1", "0", "s3cret"}));
    EXPECT_EQ(service.requestsNamed(v::kUnlock)[0].arguments, (std::vector<std::string>{"1", "s3cret"}));
    const NSHFormatValues& values = host.formats[0];
    EXPECT_EQ(values.deviceId, "K7A");
    EXPECT_EQ(values.diskNumber, 2);
    EXPECT_EQ(values.deviceSize, 1000204886016u);
    EXPECT_EQ(values.deviceName, "Drive K7A");
    EXPECT_FALSE(values.dualRaid);
    EXPECT_EQ(host.count("admin:K7A:1:boss"), 1u);
    EXPECT_TRUE(drive("K7A")->isFormatting());
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_FALSE(drive("K7B")->isFormatting());
    EXPECT_FALSE(run.isRunning());
}

// A run whose format the user may not run (the system would refuse it the administrators' rights)
// asks nothing of the drive, leaves its flags and says that an administrator must do it.
TEST_F(SecurityRunTest, ARunWhoseFormatWouldBeRefusedChangesNothingOnTheDrive)
{
    startWith({k7("K7A", false), k7("K7B", true)});
    host.formatRefused = "The requested operation requires elevation.";
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "enabling");
        const std::string id = reset ? "K7B" : "K7A";
        host.calls.clear();
        const bool encrypted = drive(id)->isEncryptionEnabled();
        auto run = startRun(reset, id);
        ASSERT_TRUE(run);
        ASSERT_TRUE(pump([&] { return !run->isRunning(); }));
        settle();
        EXPECT_TRUE(runRequests().empty());
        EXPECT_EQ(host.count(std::string("message:") + kAdministratorMustFormatText), 1u);
        EXPECT_EQ(host.count("step:" + std::to_string(static_cast<int>(NSHRunStep::Failed))), 1u);
        EXPECT_EQ(host.count("format"), 0u);
        EXPECT_FALSE(drive(id)->isFormatting());
        EXPECT_EQ(drive(id)->isEncryptionEnabled(), encrypted);
    }
}

TEST_F(SecurityRunTest, ACancelBeforeTheCapabilitiesAnswerAddsNothingAndItsLateAnswerIsIgnored)
{
    startWith({k7("K7A", false)});
    service.withhold(v::kGetCapabilities);
    NSHFirstAdminRun run(*programRoot, kReplyTo, host);
    current = &run;
    ASSERT_TRUE(run.start(drive("K7A"), "boss", "s3cret"));
    // The first request follows the format's check on the disk worker.
    ASSERT_TRUE(pump([&] { return sentByRun(v::kGetCapabilities); }));
    run.cancel();
    auto asked = service.requestsNamed(v::kGetCapabilities);
    ASSERT_EQ(asked.size(), 1u);
    service.answerRequest(asked[0], v::resultName(v::kGetCapabilities), {"0", "0"});
    settle();
    EXPECT_TRUE(service.requestsNamed(v::kAddUser).empty());
    EXPECT_TRUE(host.formats.empty());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_TRUE(object.ignored.empty()); // taken as the cancelled run's, not logged as unexpected
}

TEST_F(SecurityRunTest, ARefusedStepGivesTheDriveTheFlagsOfWhatItIs)
{
    struct Case {
        const char* refused;
        bool reset;
        bool encryptedAfter;
    } cases[] = {
        {v::kAddUser, false, false},           // no user was added
        {v::kUnlock, false, true},             // the administrator exists, the drive stays locked
        {v::kCheckUserPassword, true, true},   // wrong password: nothing changed
        {v::kDisableEncryption, true, true},   // still encrypted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        ScriptedDrive d = k7("K7" + std::string(c.refused), c.reset);
        d.answers[c.refused] = {"0"};
        service.addDrive(d);
        if (!controller)
            startController();
        ASSERT_TRUE(pump([&] { return drive(d.id) && drive(d.id)->isReady(); }));
        host.calls.clear();
        std::unique_ptr<NSHSecurityRun> run = startRun(c.reset, d.id);
        ASSERT_TRUE(run);
        ASSERT_TRUE(pump([&] { return !run->isRunning(); }));
        current = nullptr;
        EXPECT_FALSE(drive(d.id)->isFormatting());
        EXPECT_EQ(drive(d.id)->isEncryptionEnabled(), c.encryptedAfter);
        EXPECT_GE(host.count("reattach"), 1u);
        // A locked drive takes no login: the administrator is logged in only after its unlock.
        EXPECT_EQ(host.count("admin:" + d.id + ":1:boss"), 0u);
        EXPECT_TRUE(host.formats.empty());
        EXPECT_FALSE(sentByRun(v::kGetDiskNumber));
    }
}

TEST_F(SecurityRunTest, DisablingSendsTheCheckedAdministratorsCredentialsAndFormatsTheSameDrive)
{
    startWith({k7("K7A", true), k7("K7B", true)});
    NSHResetRun run(*programRoot, kReplyTo, host);
    current = &run;
    ASSERT_TRUE(run.start(drive("K7A"), 1, "s3cret"));
    ASSERT_TRUE(pump([&] { return sentByRun(v::kCheckUserPassword); }));
    EXPECT_TRUE(drive("K7A")->isFormatting());
    ASSERT_TRUE(pump([&] { return !host.formats.empty(); }));
    EXPECT_EQ(runRequests(), (std::vector<std::string>{"K7A:Command_CheckUserPassword", "K7A:Command_GetCapabilities",
                                                       "K7A:Command_DisableEncryption", "K7A:Command_GetDiskNumber",
                                                       "K7A:Command_GetDeviceSize", "K7A:Command_GetDeviceName"}));
    EXPECT_EQ(service.requestsNamed(v::kDisableEncryption)[0].arguments, (std::vector<std::string>{"1", "s3cret"}));
    EXPECT_FALSE(drive("K7A")->isEncryptionEnabled());
    EXPECT_TRUE(drive("K7B")->isEncryptionEnabled());
    EXPECT_EQ(host.formats[0].deviceId, "K7A");
    EXPECT_EQ(host.formats[0].diskNumber, 2);
}

TEST_F(SecurityRunTest, ADriveThatGoesEndsItsRunAndADriveWithoutDiskIsNotFormatted)
{
    ScriptedDrive a = k7("K7A", false);
    ScriptedDrive b = k7("K7B", false);
    b.answers[v::kGetDiskNumber] = {"-1"};
    startWith({a, b});
    service.withhold(v::kUnlock, "K7A");
    NSHFirstAdminRun run(*programRoot, kReplyTo, host);
    current = &run;
    ASSERT_TRUE(run.start(drive("K7A"), "boss", "s3cret"));
    ASSERT_TRUE(pump([&] { return !service.requestsNamed(v::kUnlock).empty(); }));
    run.driveGone("K7B"); // another drive: nothing
    EXPECT_TRUE(run.isRunning());
    run.driveGone("K7A");
    EXPECT_FALSE(run.isRunning());
    service.answerRequest(service.requestsNamed(v::kUnlock)[0], v::resultName(v::kUnlock), {"1"});
    settle();
    EXPECT_FALSE(sentByRun(v::kGetDiskNumber));

    // A drive that goes while its answer is on its way: the run ends at that answer.
    service.withhold(v::kGetCapabilities, "K7A");
    ASSERT_TRUE(run.start(drive("K7A"), "boss", "s3cret"));
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetCapabilities).size() == 2; }));
    auto asked = service.requestsNamed(v::kGetCapabilities)[1];
    service.removeDrive("K7A");
    ASSERT_TRUE(pump([&] { return drive("K7A") == nullptr; }));
    service.answerRequest(asked, v::resultName(v::kGetCapabilities), {"0", "0"});
    ASSERT_TRUE(pump([&] { return !run.isRunning(); }));
    EXPECT_EQ(service.requestsNamed(v::kAddUser).size(), 1u); // the first run's only

    host.calls.clear();
    ASSERT_TRUE(run.start(drive("K7B"), "boss", "s3cret"));
    ASSERT_TRUE(pump([&] { return !run.isRunning(); }));
    EXPECT_TRUE(host.formats.empty());
    EXPECT_EQ(host.count(std::string("failure:") + kNoDiskText), 1u);
    EXPECT_FALSE(drive("K7B")->isFormatting());
    EXPECT_TRUE(drive("K7B")->isEncryptionEnabled());
}

// A step whose answer never comes: the wait ends the run with the flags of what the drive surely
// is, and the drive's users and lock are asked again.
TEST_F(SecurityRunTest, AStepWithoutAnswerRestoresWhatTheDriveSurelyIsAndReadsItAgain)
{
    host.timedWaits = true;
    struct Case {
        const char* withheld;
        bool reset;
        bool encryptedAfter;
    } cases[] = {
        {v::kGetCapabilities, false, false},
        {v::kAddUser, false, false},          // the administrator may not be there
        {v::kUnlock, false, true},            // the drive confirmed its administrator
        {v::kGetDiskNumber, false, true},
        {v::kCheckUserPassword, true, true},
        {v::kDisableEncryption, true, true},  // not confirmed: still encrypted for all the run knows
        {v::kGetDiskNumber, true, false},     // the drive confirmed the disabling
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.withheld) + (c.reset ? " reset" : " enable"));
        ScriptedDrive d = k7("K7N" + std::to_string(index++), c.reset);
        service.addDrive(d);
        if (!controller)
            startController();
        ASSERT_TRUE(pump([&] { return drive(d.id) && drive(d.id)->isReady(); }));
        service.withhold(c.withheld, d.id);
        host.calls.clear();
        std::unique_ptr<NSHSecurityRun> run = startRun(c.reset, d.id);
        ASSERT_TRUE(run);
        ASSERT_TRUE(pump([&] { return sentByRun(c.withheld, d.id); }));
        settle();
        const size_t usersAsked = service.requestsNamed(v::kGetUsers, d.id).size();
        const size_t lockAsked = service.requestsNamed(v::kGetLockStatus, d.id).size();
        ASSERT_NE(host.answerTimer, nullptr);
        host.answerTimer->fire();
        EXPECT_FALSE(run->isRunning());
        EXPECT_EQ(host.count(std::string("failure:") + kNoAnswerText), 1u);
        EXPECT_EQ(host.count("step:" + std::to_string(static_cast<int>(NSHRunStep::Failed))), 1u);
        EXPECT_FALSE(drive(d.id)->isFormatting());
        EXPECT_EQ(drive(d.id)->isEncryptionEnabled(), c.encryptedAfter);
        EXPECT_TRUE(host.formats.empty());
        settle();
        EXPECT_EQ(service.requestsNamed(v::kGetUsers, d.id).size(), usersAsked + 1);
        EXPECT_EQ(service.requestsNamed(v::kGetLockStatus, d.id).size(), lockAsked + 1);
        current = nullptr;
        host.answerTimer = nullptr;
    }
}

// A run whose answer did not come in time has given it up: when it comes late it reaches nothing,
// while the next run, on another drive that answers at once or on the same drive, takes its own
// answers and ends as its drive carried it out.
TEST_F(SecurityRunTest, AnAnswerGivenUpOnReachesNoLaterRequest)
{
    host.timedWaits = true;
    startWith({k7("K7A", false), k7("K7B", false)});
    const struct {
        const char* name;
        std::string nextDrive;
    } cases[] = {{"a run on the other drive", "K7B"}, {"a run on the same drive", "K7A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NSHFirstAdminRun run(*programRoot, kReplyTo, host);
        current = &run;
        host.formats.clear();
        service.withhold(v::kAddUser, "K7A");
        const size_t asked = service.requestsNamed(v::kAddUser, "K7A").size();
        ASSERT_TRUE(run.start(drive("K7A"), "boss", "s3cret"));
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kAddUser, "K7A").size() == asked + 1; }));
        const auto givenUp = service.requestsNamed(v::kAddUser, "K7A").back();
        host.answerTimer->fire();
        ASSERT_FALSE(run.isRunning());

        ASSERT_TRUE(run.start(drive(c.nextDrive), "boss", "s3cret"));
        if (c.nextDrive == "K7A") {
            ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kAddUser, "K7A").size() == asked + 2; }));
            service.answerRequest(service.requestsNamed(v::kAddUser, "K7A").back(), v::resultName(v::kAddUser), {"1"});
        }
        ASSERT_TRUE(pump([&] { return !host.formats.empty(); })) << "the run's own answer was dropped";
        EXPECT_EQ(host.formats[0].deviceId, c.nextDrive);
        EXPECT_TRUE(sentByRun(v::kUnlock, c.nextDrive));
        EXPECT_EQ(host.count(std::string("failure:") + kNoAnswerText), 1u);

        // The first run's answer, late: nothing follows from it.
        const size_t unlocks = service.requestsNamed(v::kUnlock).size();
        service.answerRequest(givenUp, v::resultName(v::kAddUser), {"1"});
        settle();
        EXPECT_FALSE(run.isRunning());
        EXPECT_EQ(host.formats.size(), 1u);
        EXPECT_EQ(service.requestsNamed(v::kUnlock).size(), unlocks);
        EXPECT_TRUE(object.ignored.empty());
        current = nullptr;
        host.answerTimer = nullptr;
        host.calls.clear();
    }
}

// A machine that takes every connection and answers nothing until the test lets it go: the disk
// work of a run blocks on it.
struct SilentMachine {
    explicit SilentMachine(const std::filesystem::path& root)
    {
        const std::string path = (root / "run" / "simulator").string();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 16) == 0;
    }
    ~SilentMachine() { release(); }
    // The waiting connections are reset: the work ends.
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd = -1;
    bool listening = false;
};

TEST_F(SecurityRunTest, TheWaitOfAStepRunsThroughItsDiskWork)
{
    host.timedWaits = true;
    startWith({k7("K7A", true)});
    SilentMachine machine(tempRoot.path());
    ASSERT_TRUE(machine.listening);
    NSHResetRun run(*programRoot, kReplyTo, host);
    current = &run;
    ASSERT_TRUE(run.start(drive("K7A"), 1, "s3cret"));
    // The capabilities answer starts the dismounting, which the machine holds.
    ASSERT_TRUE(pump([&] { return !service.requestsNamed(v::kGetCapabilities, "K7A").empty(); }));
    settle();
    ASSERT_TRUE(run.isRunning());
    host.answerTimer->fire();
    EXPECT_FALSE(run.isRunning()) << "no wait ran during the disk work";
    EXPECT_EQ(host.count(std::string("failure:") + kNoAnswerText), 1u);
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    machine.release();
    settle();
    // The work's end belongs to an ended run: nothing is disabled.
    EXPECT_FALSE(sentByRun(v::kDisableEncryption));
}

} // namespace
