// The k7 features on a drive's operator, over the bus, against the k7 drive model behind an
// in-process chip stand-in: first administrator, users, lock and unlock with their notifications,
// capabilities, identity and name, the button; and the sound results of their failure cases.
#include "FeatureFixture.h"

#include "service/comms/K7Loopback.h"
#include "service/features/ButtonFeaturesV1.h"
#include "service/features/IdentificationFeaturesV1.h"
#include "service/features/LockFeatures.h"
#include "service/features/RAIDModeFeatures.h"
#include "service/features/UserFeatures.h"

#include <gtest/gtest.h>

namespace {

namespace v = vocabulary;
using Args = std::vector<std::string>;
using nsh::simulator::K7Drive;

// Five k7 features sit on one recording operator, each with its own channel to the same loopback
// drive, so a fault set on the drive hits whichever feature asks next. Tests talk over the bus
// with ask() and askAndNotified(), change the drive through drive and model, and call a feature
// directly where they want its return value. Member order matters: op and loopClock come from the
// bases, and drive has to exist before the first channel() call.
struct K7Fixture : featuretest::FeatureFixture {
    k7test::K7Loopback drive;
    // A reference into the loopback, so it has to stay declared after drive. Faults, capabilities
    // and describe() go through it and bypass the service.
    K7Drive& model = drive.drive();
    // Each call makes a new channel object, but all of them reach the one drive, so a user added
    // through the users feature is there for the lock feature too.
    std::unique_ptr<calsemi::CommsCapableDevice> channel() { return std::make_unique<k7test::SharedChannel>(drive); }

    ButtonFeaturesV1& button = op->add(std::make_unique<ButtonFeaturesV1>(*serviceRoot, *op, channel(), loopClock));
    IdentificationFeaturesV1& identification =
        op->add(std::make_unique<IdentificationFeaturesV1>(*serviceRoot, op->devicePath(), *op, channel()));
    LockFeaturesV1& lock = op->add(std::make_unique<LockFeaturesV1>(*serviceRoot, *op, channel()));
    RAIDModeFeaturesV1& raid = op->add(std::make_unique<RAIDModeFeaturesV1>(*serviceRoot, *op, channel()));
    UserFeaturesV1& users = op->add(std::make_unique<UserFeaturesV1>(*serviceRoot, *op, channel()));

    // The key is set through a free function and not held by the fixture, so each fixture puts the
    // default one back before its test sends a password.
    K7Fixture() { calsemi::setCipherKey(calsemi::defaultCipherKey()); }

    // The bus is cleared before the command goes out, so notifications of earlier commands are
    // lost here; use askAndNotified() to check them. If the wait ends without a matching reply,
    // the result is an empty list.
    Args ask(const std::string& command, const Args& arguments) { return request(command, arguments).arguments; }

    // The answer, then the notifications that came with it: a second request of the same family
    // runs behind the first on the operator thread, so what the first sent has arrived by then.
    std::pair<Args, std::vector<std::string>> askAndNotified(const std::string& command, const Args& arguments)
    {
        // What earlier commands sent has arrived once this one is answered.
        request(v::kGetUsers, {});
        // This request clears the bus, which drops the warm-up's reply and any late notifications,
        // so what is collected below belongs to this command.
        Args answer = request(command, arguments).arguments;
        // Passing false keeps the bus as it is; clearing here would throw away the very
        // notifications being collected.
        request(v::kGetUsers, {}, false);
        return {answer, notifications()};
    }

    // Sub-commands of the authentication class that reached the drive since the last clear.
    std::vector<int> sentSubCommands()
    {
        // Byte 2 of each recorded request is its sub-command. The class in byte 0 is not looked
        // at, so requests of other classes would be listed as well; a request of fewer than three
        // bytes shows as -1.
        std::vector<int> subs;
        for (const auto& r : drive.sent())
            subs.push_back(r.bytes.size() > 2 ? r.bytes[2] : -1);
        return subs;
    }

    // Arguments are name, password, administrator flag, then the number and password of the
    // administrator who permits the add; with no users yet these are 0 and empty. A failed ASSERT
    // leaves only this function, not the calling test.
    void firstAdministrator()
    {
        ASSERT_EQ(ask(v::kAddUser, {"Admin", "admin-pw", "1", "0", ""}), Args{"1"});
    }
};

// The sub-command list covers everything since the fixture was made, so it has to be compared
// before the later ask() calls add their own reads. The first and last 0x80 come from
// askAndNotified().
TEST(K7FeaturesTest, FirstAdministratorIsAddedAfterTheDriveIsDeauthorisedAndThenListed)
{
    K7Fixture f;
    auto [answer, notified] = f.askAndNotified(v::kAddUser, {"Admin", "admin-pw", "1", "0", ""});
    EXPECT_EQ(answer, Args{"1"});
    EXPECT_EQ(notified, std::vector<std::string>{v::kUserListChanged});
    EXPECT_EQ(f.drive.deauths, 1);
    // The add's users, token, add, users, between the test's own two users reads.
    EXPECT_EQ(f.sentSubCommands(), (std::vector<int>{0x80, 0x80, 0x87, 0x83, 0x80, 0x80}));
    EXPECT_EQ(f.ask(v::kGetUsers, {}), Args{"1"});
    EXPECT_EQ(f.ask(v::kGetUsersInfo, {"1"}), (Args{"1", "1", "Admin"}));
}

// After the first add the users are read again, whatever the add's status was. If the user is
// listed, the add counts; if not, a new token (0x87) is fetched and the add (0x83) sent once more.
// The second add's own status then decides, without another read.
TEST(K7FeaturesTest, FirstAdministratorRetriesOnceWithANewToken)
{
    struct Case {
        const char* name;
        K7Drive::Fault::Kind kind;
        int times;
        std::string answer;
        std::vector<int> subs;
    } cases[] = {
        // The add was done but its answer lost: the list shows the user, so it counts.
        {"answer lost", K7Drive::Fault::Kind::StatusAfterWork, 1, "1", {0x80, 0x87, 0x83, 0x80}},
        {"refused once", K7Drive::Fault::Kind::Status, 1, "1", {0x80, 0x87, 0x83, 0x80, 0x87, 0x83}},
        {"refused twice", K7Drive::Fault::Kind::Status, 2, "0", {0x80, 0x87, 0x83, 0x80, 0x87, 0x83}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, because only a drive without users takes the
        // first-administrator path.
        K7Fixture f;
        K7Drive::Fault fault;
        fault.kind = c.kind;
        // The fault matches only the add, so the users reads and token requests around it still
        // get proper answers.
        fault.cmd = 0x30;
        fault.sub = 0x83;
        fault.status = 2;
        // One refusal leaves the second add to succeed; two use up both attempts and the answer is
        // "0" with no third try.
        fault.times = c.times;
        f.model.injectFault(fault);
        EXPECT_EQ(f.ask(v::kAddUser, {"Admin", "admin-pw", "1", "0", ""}), Args{c.answer});
        EXPECT_EQ(f.sentSubCommands(), c.subs);
    }
}

// The add de-authorises the drive first and goes on only if that ends as it should. Here the
// driver stays in the dismounting state, so the command answers "0".
TEST(K7FeaturesTest, AFirstUserIsNotAddedWhileAVolumeStaysMounted)
{
    K7Fixture f;
    f.drive.deauthState = TELMU_STATE_DISMOUNTING; // a busy volume stopped the driver
    EXPECT_EQ(f.ask(v::kAddUser, {"Admin", "admin-pw", "1", "0", ""}), Args{"0"});
    // The model is asked directly, so this shows that no user was created on the drive, not merely
    // that the service reports none.
    EXPECT_EQ(f.model.describe()["users"].size(), 0u);
}

// The drive's lock state and the notifications have to agree: a lock or unlock that changes the
// state sends one LockStatusChanged, while a refused password sends nothing.
TEST(K7FeaturesTest, LockThenAWrongAndARightUnlock)
{
    K7Fixture f;
    f.firstAdministrator();
    auto locked = f.askAndNotified(v::kLock, {});
    EXPECT_EQ(locked.first, Args{"1"});
    EXPECT_EQ(locked.second, std::vector<std::string>{v::kLockStatusChanged});
    EXPECT_EQ(f.ask(v::kGetLockStatus, {}), Args{"1"});
    // A de-authorise of a drive already locked: still "1".
    EXPECT_EQ(f.ask(v::kLock, {}), Args{"1"});

    auto wrong = f.askAndNotified(v::kUnlock, {"1", "not-it"});
    EXPECT_EQ(wrong.first, Args{"0"});
    EXPECT_TRUE(wrong.second.empty());
    auto right = f.askAndNotified(v::kUnlock, {"1", "admin-pw"});
    EXPECT_EQ(right.first, Args{"1"});
    EXPECT_EQ(right.second, std::vector<std::string>{v::kLockStatusChanged});
    // One mount in total: neither adding the administrator, nor the locks, nor the wrong password
    // mounted the volume.
    EXPECT_EQ(f.drive.mounts, 1);
    EXPECT_EQ(f.ask(v::kGetLockStatus, {}), Args{"0"});
    // A user number that is not a number is never replaced by one.
    EXPECT_EQ(f.ask(v::kUnlock, {"one", "admin-pw"}), Args{"0"});
}

// The drive accepts the password before the mount is tried. When the mount then fails the command
// answers "0", yet the drive is no longer locked, so programs have to be notified or they would go
// on showing the old state.
TEST(K7FeaturesTest, ARightPasswordWhoseMountFailsStillTellsTheProgramsTheDriveChanged)
{
    K7Fixture f;
    f.firstAdministrator();
    ASSERT_EQ(f.ask(v::kLock, {}), Args{"1"});
    // Set after the lock, so that the unlock's mount is the step that fails.
    f.drive.failMount = true;
    auto unlocked = f.askAndNotified(v::kUnlock, {"1", "admin-pw"});
    EXPECT_EQ(unlocked.first, Args{"0"});
    EXPECT_EQ(unlocked.second, std::vector<std::string>{v::kLockStatusChanged});
    EXPECT_EQ(f.ask(v::kGetLockStatus, {}), Args{"0"});
}

TEST(K7FeaturesTest, LockingADriveWithoutUsersLeavesItMounted)
{
    K7Fixture f;
    // As the controller's lock-all does on a session lock.
    auto locked = f.askAndNotified(v::kLock, {});
    EXPECT_EQ(locked.first, Args{"0"});
    EXPECT_TRUE(locked.second.empty());
    // Checked before the administrator is added, because that add de-authorises the drive itself
    // and would raise the count.
    EXPECT_EQ(f.drive.deauths, 0);
    // A users read that fails still locks.
    f.firstAdministrator();
    // Injected after firstAdministrator(), since the add reads the users as well and would meet
    // the fault first. A failed read must not be taken for an empty list, or a drive with users
    // would be left open.
    K7Drive::Fault fault;
    fault.cmd = 0x30;
    fault.sub = 0x80;
    fault.status = 1;
    f.model.injectFault(fault);
    EXPECT_EQ(f.ask(v::kLock, {}), Args{"1"});
}

TEST(K7FeaturesTest, LockFailsWhenTheDriverDidNotEndDeauthorised)
{
    K7Fixture f;
    f.firstAdministrator();
    // Set after the add, which needs a de-authorise that succeeds; the other way round
    // firstAdministrator() would fail.
    f.drive.deauthState = TELMU_STATE_DISMOUNTING;
    EXPECT_EQ(f.ask(v::kLock, {}), Args{"0"});
}

// The drive really is locked during the whole test, so each "0" comes from the failed read and not
// from the drive's state.
TEST(K7FeaturesTest, AnUnreadableAuthenticationStateReportsNotLocked)
{
    K7Fixture f;
    f.firstAdministrator();
    ASSERT_EQ(f.ask(v::kLock, {}), Args{"1"});
    // Both kinds of failure are tried: a status that reports an error, and an answer cut off
    // before the byte that holds the state.
    for (K7Drive::Fault::Kind kind : {K7Drive::Fault::Kind::Status, K7Drive::Fault::Kind::Short}) {
        K7Drive::Fault fault;
        fault.kind = kind;
        fault.cmd = 0x30;
        fault.sub = 0x40;
        fault.status = 3;
        fault.payloadBytes = 8; // 12 bytes in all: no state byte
        f.model.injectFault(fault);
        EXPECT_EQ(f.ask(v::kGetLockStatus, {}), Args{"0"});
    }
    // The same drive reads as locked again once the faults are spent, so a failed read leaves no
    // wrong state behind.
    EXPECT_EQ(f.ask(v::kGetLockStatus, {}), Args{"1"}); // the operator thread went on
}

TEST(K7FeaturesTest, UsersAddedRenamedMadeAdministratorAndRemoved)
{
    K7Fixture f;
    f.firstAdministrator();
    auto added = f.askAndNotified(v::kAddUser, {"Bob", "bob-pw", "0", "1", "admin-pw"});
    EXPECT_EQ(added.first, Args{"1"});
    EXPECT_EQ(added.second, std::vector<std::string>{v::kUserListChanged});
    // The last argument is the password of administrator 1. A wrong one adds nobody, which the
    // list of just two users confirms below.
    EXPECT_EQ(f.ask(v::kAddUser, {"Eve", "eve-pw", "0", "1", "wrong"}), Args{"0"});
    EXPECT_EQ(f.ask(v::kGetUsers, {}), (Args{"1", "2"}));
    EXPECT_EQ(f.ask(v::kGetUsersInfo, {"2"}), (Args{"2", "0", "Bob"}));

    // The name has 19 characters and the drive keeps 16, so "Robert Twenty Chars" comes back as
    // "Robert Twenty Ch".
    EXPECT_EQ(f.ask(v::kChangeUserName, {"2", "Robert Twenty Chars", "1", "admin-pw"}), Args{"1"});
    EXPECT_EQ(f.ask(v::kGetUsersInfo, {"2"}), (Args{"2", "0", "Robert Twenty Ch"}));
    EXPECT_EQ(f.ask(v::kChangeUserIsAdmin, {"2", "1", "1", "admin-pw"}), Args{"1"});
    EXPECT_EQ(f.ask(v::kGetUsersInfo, {"2"}), (Args{"2", "1", "Robert Twenty Ch"}));
    EXPECT_EQ(f.ask(v::kChangeUserPassword, {"2", "new-pw", "1", "admin-pw"}), Args{"1"});
    EXPECT_EQ(f.ask(v::kCheckUserPassword, {"2", "new-pw"}), Args{"1"});
    auto wrong = f.askAndNotified(v::kCheckUserPassword, {"2", "bob-pw"});
    EXPECT_EQ(wrong.first, Args{"0"});
    EXPECT_TRUE(wrong.second.empty());

    // Forget the requests so far, so that both empty checks below concern only the refused
    // commands.
    f.drive.clearSent();
    // Target and acting administrator are the same user here, and an administrator cannot remove
    // itself.
    EXPECT_EQ(f.ask(v::kRemoveUser, {"1", "1", "admin-pw"}), Args{"0"});
    // Target 257 travels as 1: the administrator itself, refused before the drive is asked.
    EXPECT_EQ(f.ask(v::kRemoveUser, {"257", "1", "admin-pw"}), Args{"0"});
    EXPECT_TRUE(f.drive.sent().empty());
    EXPECT_EQ(f.ask(v::kRemoveUser, {"256", "1", "admin-pw"}), Args{"0"}); // outside -128..255
    // "yes" is not a number, so the flag does not convert and the command ends before any request
    // is sent.
    EXPECT_EQ(f.ask(v::kChangeUserIsAdmin, {"2", "yes", "1", "admin-pw"}), Args{"0"});
    EXPECT_TRUE(f.drive.sent().empty());
    auto removed = f.askAndNotified(v::kRemoveUser, {"2", "1", "admin-pw"});
    EXPECT_EQ(removed.first, Args{"1"});
    EXPECT_EQ(removed.second, std::vector<std::string>{v::kUserListChanged});
    EXPECT_EQ(f.ask(v::kGetUsers, {}), Args{"1"});
}

// The order of the two notifications is part of the check: first the unlock on the way, then the
// loss of the users.
TEST(K7FeaturesTest, DisableEncryptionOnALockedDriveUnlocksItFirst)
{
    K7Fixture f;
    f.firstAdministrator();
    ASSERT_EQ(f.ask(v::kLock, {}), Args{"1"});
    auto [answer, notified] = f.askAndNotified(v::kDisableEncryption, {"1", "admin-pw"});
    EXPECT_EQ(answer, Args{"1"});
    // The unlock on the way changed the lock state; the users are gone.
    EXPECT_EQ(notified, (std::vector<std::string>{v::kLockStatusChanged, v::kUserListChanged}));
    EXPECT_EQ(f.ask(v::kGetUsers, {}), Args{});
}

TEST(K7FeaturesTest, AnUnusableKeySettingSendsNoPasswordAndAnswersAMisconfiguredDrive)
{
    K7Fixture f;
    f.firstAdministrator();
    ASSERT_EQ(f.ask(v::kLock, {}), Args{"1"});
    // Set only after the administrator is added and the drive locked, since both the add and the
    // later unlock depend on the good key.
    calsemi::setCipherKeyProblem("the key file cannot be opened");
    f.drive.clearSent();
    const Args misconfigured{"0", v::kDriveMisconfigured};
    // These commands all carry a password. User 2 does not exist, yet removing it gets the same
    // answer, so the key problem is reported before the drive could refuse the target.
    const std::pair<const char*, Args> commands[] = {
        {v::kUnlock, {"1", "admin-pw"}},
        {v::kCheckUserPassword, {"1", "admin-pw"}},
        {v::kDisableEncryption, {"1", "admin-pw"}},
        {v::kAddUser, {"Bob", "bob-pw", "0", "1", "admin-pw"}},
        {v::kRemoveUser, {"2", "1", "admin-pw"}},
        {v::kChangeUserName, {"1", "Boss", "1", "admin-pw"}},
        {v::kChangeUserPassword, {"1", "new-pw", "1", "admin-pw"}},
        {v::kChangeUserIsAdmin, {"1", "1", "1", "admin-pw"}},
    };
    // askAndNotified() reads the users before and after each command, which accounts for some of
    // the 0x80 requests allowed below.
    for (const auto& [command, arguments] : commands) {
        auto [answer, notified] = f.askAndNotified(command, arguments);
        EXPECT_EQ(answer, misconfigured) << command;
        EXPECT_TRUE(notified.empty()) << command;
    }
    // No token was asked for and no password block went to the drive: only the reads of the
    // lock state (0x40) and of the users (0x80).
    for (int sub : f.sentSubCommands())
        EXPECT_TRUE(sub == 0x40 || sub == 0x80) << std::hex << sub;
    // Arguments that do not convert are plain failures.
    EXPECT_EQ(f.ask(v::kUnlock, {"one", "admin-pw"}), Args{"0"});
    // The key problem is still set here, so a plain "0" shows that the arguments are converted
    // before the key is looked at.
    EXPECT_EQ(f.ask(v::kCheckUserPassword, {"x", "admin-pw"}), Args{"0"});
    // A wrong password with a sound key stays a wrong password.
    calsemi::setCipherKeyProblem({});
    EXPECT_EQ(f.ask(v::kCheckUserPassword, {"1", "not-it"}), Args{"0"});
    EXPECT_EQ(f.ask(v::kUnlock, {"1", "admin-pw"}), Args{"1"});
}

// A channel that answers the users list with fixed bytes.
class FixedUsers : public k7test::SharedChannel {
public:
    using k7test::SharedChannel::SharedChannel;
    // The whole answer, header included, set by the test before each getUsers() call.
    std::vector<uint8_t> usersAnswer;
    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override
    {
        // Requests other than the users list go on to the loopback drive unchanged.
        if (request[0] != 0x30 || request[2] != 0x80)
            return k7test::SharedChannel::sendReceive(request, requestLength, answer, answerLength, returned);
        // Copies no more than the caller's buffer holds and reports the copied length, as a short
        // answer from a drive would.
        returned = uint32_t(std::min<size_t>(usersAnswer.size(), answerLength));
        std::copy(usersAnswer.begin(), usersAnswer.begin() + returned, answer);
        return true;
    }
};

TEST(K7FeaturesTest, UserAnswersReadAsTheProtocolSays)
{
    K7Fixture f;
    auto fixed = std::make_unique<FixedUsers>(f.drive);
    // Taken before the pointer is moved away; the object stays where it is, owned by the feature,
    // so the test can still change its answer.
    FixedUsers& channel = *fixed;
    UserFeaturesV1& users = f.op->add(std::make_unique<UserFeaturesV1>(*f.serviceRoot, *f.op, std::move(fixed)));
    channel.usersAnswer.assign(28, 0);
    channel.usersAnswer[0] = 0x30;
    channel.usersAnswer[2] = 0x80;
    // Byte 6 is the count and the user numbers start at byte 7. They are signed bytes: 0xC8 is
    // 200, which reads as 200 - 256 = -56.
    channel.usersAnswer[6] = 3;
    channel.usersAnswer[7] = 1;
    channel.usersAnswer[8] = 0xC8;
    channel.usersAnswer[9] = 0x7F;
    EXPECT_EQ(users.getUsers(), (std::vector<int>{1, -56, 127}));
    // A count of 25 is more than the answer holds: 28 bytes less the 7 in front leave 21 numbers.
    // The last is byte 27, at index 20, and the remaining four come out as 0.
    channel.usersAnswer[6] = 25;
    for (size_t i = 7; i < 28; ++i)
        channel.usersAnswer[i] = uint8_t(i);
    std::vector<int> numbers = users.getUsers();
    ASSERT_EQ(numbers.size(), 25u);
    EXPECT_EQ(numbers[20], 27);
    EXPECT_EQ(std::vector<int>(numbers.begin() + 21, numbers.end()), std::vector<int>(4, 0));

    f.firstAdministrator();
    // request() is used to see the reply's name as well: this command's reply does not follow
    // resultName(), and the fixture waits for a separate constant.
    fakes::Sent info = f.request(v::kGetUsersInfo, {"1"});
    EXPECT_EQ(info.command, "GetUserInfo_Result");
    EXPECT_EQ(info.arguments, (Args{"1", "1", "Admin"}));
    EXPECT_EQ(f.ask(v::kGetUsersInfo, {"-56"}), (Args{"-56", "0", ""})); // no such user: answered all the same
    EXPECT_EQ(f.ask(v::kGetUsersInfo, {"x"}), (Args{"x", "0", ""}));
}

TEST(K7FeaturesTest, SevenCapabilityNumbers)
{
    K7Fixture f;
    K7Drive::Capabilities c;
    // The top bit is set to show that the flags are printed unsigned: 0x80000003 is 2147483651,
    // where a signed value would be negative.
    c.flags = 0x80000003;
    c.raidModeSelected = 11;
    c.raidModeUsed = 11;
    c.raid0Start = 2048;
    c.raid0Size = 1000000;
    c.raid1Start = 1002048;
    c.raid1Size = 500000;
    f.model.setCapabilities(c);
    EXPECT_EQ(f.ask(v::kGetCapabilities, {}), (Args{"2147483651", "11", "11", "2048", "1000000", "1002048", "500000"}));
    // A failed read gives seven zeros, not the values read just before and not a shorter answer.
    f.drive.failNext = 1;
    EXPECT_EQ(f.ask(v::kGetCapabilities, {}), (Args{"0", "0", "0", "0", "0", "0", "0"}));
}

// The unique id is the drive's own, without leading zeros, and not the operator's id, which the
// fixture writes as "00A1B2C3D4E5F607". Numbers are decimal: 14940 is 0x3A5C.
TEST(K7FeaturesTest, IdentityAndNameRowsOfTheDeviceInfo)
{
    K7Fixture f;
    EXPECT_EQ(f.ask(v::kGetDeviceInfo, {}),
              (Args{"A1B2C3D4E5F607", "esata", "k7 Enterpr", "4192", "14940", f.op->devicePath()}));
    // An empty stored name becomes the product name.
    EXPECT_EQ(f.ask(v::kGetDeviceName, {}), Args{"k7 Enterpr"});
    // The drive keeps 32 characters of a name, so 70 come back as 32.
    auto renamed = f.request(v::kSetDeviceName, {std::string(70, 'N')}).arguments;
    EXPECT_EQ(renamed, Args{"1"});
    EXPECT_TRUE(f.bus.waitFor([](const fakes::Sent& s) { return s.command == v::kDeviceNameChanged; }));
    EXPECT_EQ(f.ask(v::kGetDeviceName, {}), Args{std::string(32, 'N')});
    EXPECT_EQ(f.ask(v::kGetDeviceSize, {}), Args{std::to_string(1000000ull * 512)});
    EXPECT_EQ(f.ask(v::kGetDiskNumber, {}), Args{"-1"}); // no such disk on this machine
}

// A blank name is replaced by the product name, so a failed read must not look like a blank one.
// It answers an empty string, and the two stored spaces stay as they are.
TEST(K7FeaturesTest, AFailedNameReadNeverWritesTheProductNameOverTheUsersName)
{
    K7Fixture f;
    ASSERT_EQ(f.ask(v::kSetDeviceName, {"  "}), Args{"1"}); // a blank stored name
    for (K7Drive::Fault::Kind kind : {K7Drive::Fault::Kind::Status, K7Drive::Fault::Kind::Short}) {
        K7Drive::Fault fault;
        fault.kind = kind;
        fault.cmd = 0x10;
        fault.sub = 0x00;
        fault.status = 1;
        fault.payloadBytes = 2; // not even the "Name" tag
        f.model.injectFault(fault);
        EXPECT_EQ(f.ask(v::kGetDeviceName, {}), Args{""});
        EXPECT_EQ(f.model.describe()["name"], "  ");
    }
}

// The cut answer leaves the id empty, and that empty value is not kept: the next request reads the
// drive again and gets the real one.
TEST(K7FeaturesTest, AnIdentityThatCouldNotBeReadIsAskedAgain)
{
    K7Fixture f;
    K7Drive::Fault cut;
    cut.kind = K7Drive::Fault::Kind::Short;
    cut.cmd = 0x08;
    cut.sub = 0x20;
    cut.payloadBytes = 10;
    f.model.injectFault(cut);
    EXPECT_EQ(f.ask(v::kGetDeviceInfo, {})[0], "");
    EXPECT_EQ(f.ask(v::kGetDeviceInfo, {})[0], "A1B2C3D4E5F607");
}

// The button stays held through the three failures, so each false comes from the bad answer: a
// failed exchange, a cut one and an error status. The "1" afterwards shows that the faults were
// used up.
TEST(K7FeaturesTest, TheButtonIsHeldOnlyOnAValidAnswer)
{
    K7Fixture f;
    f.drive.host.held = true;
    EXPECT_TRUE(f.button.readButton());
    f.drive.failNext = 1;
    EXPECT_FALSE(f.button.readButton());
    K7Drive::Fault cut;
    cut.kind = K7Drive::Fault::Kind::Short;
    cut.cmd = 0x20;
    cut.payloadBytes = 2;
    f.model.injectFault(cut);
    EXPECT_FALSE(f.button.readButton());
    K7Drive::Fault status;
    status.cmd = 0x20;
    status.status = 1;
    f.model.injectFault(status);
    EXPECT_FALSE(f.button.readButton());
    EXPECT_EQ(f.ask(v::kGetButtonStatus, {}), Args{"1"});
    f.drive.host.held = false;
    EXPECT_EQ(f.ask(v::kGetButtonStatus, {}), Args{"0"});
}

// The message is handed straight to the feature, on the test's own thread, so the mount count can
// be checked as soon as the call returns.
TEST(K7FeaturesTest, InitEncryptionStatusMountsOnlyADriveWithoutUsers)
{
    K7Fixture f;
    f.lock.performMessage(DispatcherMessage(v::kInitEncryptionStatus, {}, "", "", "", ""));
    EXPECT_EQ(f.drive.mounts, 1);
    f.firstAdministrator();
    f.lock.performMessage(DispatcherMessage(v::kInitEncryptionStatus, {}, "", "", "", ""));
    EXPECT_EQ(f.drive.mounts, 1);
}

// The features made here have no channel and are not added to the operator. Each call must return
// a failure or an empty value without touching a device.
TEST(K7FeaturesTest, FeaturesWithoutADeviceFailEveryOperation)
{
    K7Fixture f;
    LockFeaturesV1 lock(*f.serviceRoot, *f.op, nullptr);
    UserFeaturesV1 users(*f.serviceRoot, *f.op, nullptr);
    RAIDModeFeaturesV1 raid(*f.serviceRoot, *f.op, nullptr);
    ButtonFeaturesV1 button(*f.serviceRoot, *f.op, nullptr);
    EXPECT_FALSE(lock.lock());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(lock.unlock(1, "x"));
    EXPECT_TRUE(users.getUsers().empty());
    bool admin = true;
    std::string name = "kept";
    EXPECT_FALSE(users.getUserInfo(1, admin, name));
    // A failed getUserInfo() leaves the caller's name as it was, so callers must go by the return
    // value.
    EXPECT_EQ(name, "kept");
    EXPECT_FALSE(users.addUser("a", "b", true, 1, "c"));
    EXPECT_EQ(raid.readCapabilities().raid0Size, 0u);
    EXPECT_FALSE(button.readButton());
}

} // namespace
