// The k7 drive model on its own: TEA on the shared vectors, answers never longer than asked, the
// authentication states, lasting state without passwords, status output, fault hooks and bad
// state files. Users are made through the service's operations and a small chip stand-in.
#include "service/comms/K7Loopback.h"
#include "service/comms/NemroOperations.h"
#include "simulator/firmware/K7Drive.h"
#include "support/K7TeaVectors.h"

#include <gtest/gtest.h>

using nsh::simulator::EsataAnswer;
using nsh::simulator::EsataCommand;
using nsh::simulator::K7Drive;

namespace {

// Sends one command straight to the drive, with no chip and no retries in between. maxPayload is
// the most the caller will take back, and its default of 496 is also the largest length a
// short-answer fault accepts. The sub-command travels in the idx field.
EsataAnswer ask(K7Drive& drive, uint8_t cmd, uint8_t sub, size_t maxPayload = 496, std::vector<uint8_t> payload = {},
                uint8_t val = 0)
{
    EsataCommand command;
    command.cmd = cmd;
    command.idx = sub;
    command.val = val;
    command.payload = std::move(payload);
    return drive.command(command, maxPayload);
}

// Fetches a token, applies it to the operation and only then sends it; the order matters because
// the operation's protected data depends on the token. False covers a failed exchange as well as a
// refusal by the drive, so the caller cannot tell the two apart.
template <typename Op>
bool protectedSend(k7test::K7Loopback& device, Op& op)
{
    NemroOperationAuthGetToken token;
    if (!device.sendOperation(token) || !token.isValid())
        return false;
    applyToken(op, token.token());
    return device.sendOperation(op) && op.isValid();
}

class K7DriveModel : public testing::Test {
protected:
    // The cipher key is shared by the whole process, so it is set again for each test in case an
    // earlier one left another key.
    void SetUp() override { calsemi::setCipherKey(calsemi::defaultCipherKey()); }

    // Leaves the drive with Admin as user 1 and Bob as user 2, and Admin authenticated. The first
    // call needs no password because no user exists yet; the second is authorised by user 1. A
    // failed ASSERT ends only this helper, not the test that called it.
    void addUsers()
    {
        NemroOperationAuthAddUser admin(0, "", true, "Admin", "admin-secret");
        ASSERT_TRUE(protectedSend(device, admin));
        NemroOperationAuthAddUser user(1, "admin-secret", false, "Bob", "bob-secret");
        ASSERT_TRUE(protectedSend(device, user));
    }

    k7test::K7Loopback device;
    // Bound to the drive inside device, so device must be declared first. Tests use it to reach
    // the model directly while operations go through device.
    K7Drive& drive = device.drive();
};

TEST(K7DriveTea, FirmwareTeaMatchesTheSharedVectors)
{
    for (const auto& v : nsh::test::kK7TeaVectors) {
        nsh::simulator::K7Block out, back;
        nsh::simulator::k7TeaEncipher(v.key, v.plain, out);
        EXPECT_EQ(out, v.cipher);
        nsh::simulator::k7TeaDecipher(v.key, v.cipher, back);
        EXPECT_EQ(back, v.plain);
    }
    nsh::simulator::K7Block key;
    EXPECT_TRUE(nsh::simulator::parseK7CipherKey("00112233445566778899AABBCCDDEEFF", key));
    // The first key has 32 digits. This one has 31, and the next has the right length but ends in
    // a letter that is not hexadecimal, so length and digits are checked separately.
    EXPECT_FALSE(nsh::simulator::parseK7CipherKey("00112233445566778899AABBCCDDEEF", key));
    EXPECT_FALSE(nsh::simulator::parseK7CipherKey("00112233445566778899AABBCCDDEEFG", key));
}

TEST_F(K7DriveModel, AnswersHaveTheirProtocolLengthAndNeverMoreThanAsked)
{
    struct Case {
        uint8_t cmd, sub;
        size_t payload;
    } cases[] = {{0x30, 0x80, 24}, {0x30, 0x87, 20}, {0x30, 0x40, 12}, {0x20, 0x00, 4},
                 {0x08, 0x10, 40}, {0x08, 0x20, 28}, {0x10, 0x00, 68}};
    // The full length is compared first, then the same command is asked with a limit of 3 and of
    // 0. An answer of 24 bytes must shrink to 3 and then to nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(ask(drive, c.cmd, c.sub).payload.size(), c.payload) << int(c.cmd) << "/" << int(c.sub);
        EXPECT_EQ(ask(drive, c.cmd, c.sub, 3).payload.size(), 3u);
        EXPECT_EQ(ask(drive, c.cmd, c.sub, 0).payload.size(), 0u);
    }
    // An unknown sub-command of a known class and an unknown class give the same status.
    EXPECT_EQ(ask(drive, 0x30, 0x7F).sts, K7Drive::kStatusUnknownCommand);
    EXPECT_EQ(ask(drive, 0x55, 0x00).sts, K7Drive::kStatusUnknownCommand);
    // A protected command whose payload is cut is refused, never read past its end.
    EXPECT_EQ(ask(drive, 0x30, 0x83, 496, std::vector<uint8_t>(20, 0)).sts, K7Drive::kStatusShortRequest);
    // A device name is always sent as 64 bytes; 63 is one short and is refused even though its
    // text would be usable.
    EXPECT_EQ(ask(drive, 0x10, 0x01, 496, std::vector<uint8_t>(63, 'x')).sts, K7Drive::kStatusShortRequest);
}

TEST_F(K7DriveModel, IdentityCapabilitiesNameAndButtonFollowTheAnswerLayouts)
{
    NemroOperationIdentify identify;
    ASSERT_TRUE(device.sendOperation(identify));
    ASSERT_TRUE(identify.isValid());
    EXPECT_EQ(identify.vendorId(), K7Drive::kVendorId);
    EXPECT_EQ(identify.productId(), K7Drive::kProductId);
    // The text field holds 16 characters, so the product name is cut in the middle of
    // "Enterprise".
    EXPECT_EQ(identify.text(), "Nemro k7 Enterpr");
    EXPECT_EQ(identify.uniqueId(), 0x00A1B2C3D4E5F607ull);

    NemroOperationGetRAIDMode raid;
    ASSERT_TRUE(device.sendOperation(raid));
    EXPECT_EQ(raid.capabilities().capabilityFlags, 3u);
    EXPECT_EQ(raid.capabilities().raid0Size, 1000000u);
    NemroOperationGetCapabilities bits;
    ASSERT_TRUE(device.sendOperation(bits));
    EXPECT_EQ(bits.capabilityBits(), 3u);

    NemroOperationGetDeviceName empty;
    ASSERT_TRUE(device.sendOperation(empty));
    // A name that was never set reads as an empty string and not as nullopt, so the answer itself
    // counts as valid.
    EXPECT_EQ(empty.name(), std::optional<std::string>(""));
    std::array<uint8_t, 64> name{};
    std::memcpy(name.data(), "Office k7", 9);
    NemroOperationSetDeviceName set(name);
    ASSERT_TRUE(device.sendOperation(set));
    EXPECT_TRUE(set.isValid());
    NemroOperationGetDeviceName read;
    ASSERT_TRUE(device.sendOperation(read));
    EXPECT_EQ(read.name(), std::optional<std::string>("Office k7"));

    NemroOperationGetButton released;
    ASSERT_TRUE(device.sendOperation(released));
    EXPECT_FALSE(released.isPressed());
    // The button belongs to the host and not to the drive's state; changing it here must show in
    // the very next command.
    device.host.held = true;
    NemroOperationGetButton held;
    ASSERT_TRUE(device.sendOperation(held));
    EXPECT_TRUE(held.isPressed());
}

TEST_F(K7DriveModel, AuthenticationStatesFollowUsersUnlockAndDeauthorise)
{
    // Asks over the command path, so the protocol's own answer is tested. EXPECT is used because
    // ASSERT cannot stand in a lambda that returns a value.
    auto state = [&] {
        calsemi::TelMuOperationAuthGetStatus status;
        EXPECT_TRUE(device.sendOperation(status));
        return status.authState();
    };
    EXPECT_EQ(state(), K7Drive::kStateNotSetUp);
    // A drive without users has nothing to unlock, so it counts as authenticated although its
    // state is "not set up".
    EXPECT_TRUE(drive.authenticated());
    addUsers();
    EXPECT_EQ(state(), K7Drive::kStateAuth); // the administrator who set the drive up
    drive.deauthorise();
    EXPECT_EQ(state(), K7Drive::kStateUnauth);
    EXPECT_FALSE(drive.authenticated());
    NemroOperationAuthUnlock wrong("nope");
    EXPECT_FALSE(protectedSend(device, wrong));
    EXPECT_EQ(state(), K7Drive::kStateUnauth);
    NemroOperationAuthUnlock right("bob-secret");
    EXPECT_TRUE(protectedSend(device, right));
    EXPECT_EQ(state(), K7Drive::kStateAuth);

    // Only an administrator with the right password changes users, and never removes itself.
    NemroOperationAuthDeleteUser byUser(2, "bob-secret", 1);
    EXPECT_FALSE(protectedSend(device, byUser));
    NemroOperationAuthDeleteUser self(1, "admin-secret", 1);
    EXPECT_FALSE(protectedSend(device, self));
    NemroOperationAuthChangeUserType demote(1, "admin-secret", 1, false);
    EXPECT_FALSE(protectedSend(device, demote)); // the last administrator stays
    // Turning encryption off removes both users at once, which is why the state returns to the one
    // of a new drive and the list is empty.
    NemroOperationAuthDisableEncryption off(1, "admin-secret");
    EXPECT_TRUE(protectedSend(device, off));
    EXPECT_EQ(state(), K7Drive::kStateNotSetUp);
    NemroOperationAuthGetUsers users;
    ASSERT_TRUE(device.sendOperation(users));
    EXPECT_EQ(users.userCount(), 0);
}

TEST_F(K7DriveModel, LastingStateKeepsUsersAndNameButNoPassword)
{
    addUsers();
    std::array<uint8_t, 64> name{};
    std::memcpy(name.data(), "Archive", 7);
    NemroOperationSetDeviceName set(name);
    ASSERT_TRUE(device.sendOperation(set));
    EXPECT_GT(device.host.stateChanges.load(), 0);

    nlohmann::json saved = drive.saveState();
    std::string text = saved.dump() + drive.describe().dump();
    // The third text is the password's bytes written as hexadecimal, which would show up if the
    // password were stored as an encoded blob rather than as plain text.
    for (const char* secret : {"admin-secret", "bob-secret", "61df17392444097354bf957d" /* hex of admin-secret */})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    // A restart: a new drive from the saved state comes up locked, with its users and name.
    k7test::K7Loopback restarted;
    // The state goes through text and back, as it would through a file, so a value that does not
    // survive JSON would be noticed.
    restarted.drive().loadState(nlohmann::json::parse(saved.dump()));
    nlohmann::json shown = restarted.drive().describe();
    EXPECT_EQ(shown["lockState"], "locked");
    EXPECT_EQ(shown["name"], "Archive");
    ASSERT_EQ(shown["users"].size(), 2u);
    EXPECT_EQ(shown["users"][0]["name"], "Admin");
    EXPECT_EQ(shown["users"][0]["type"], "administrator");
    EXPECT_EQ(shown["users"][1]["number"], 2);
    EXPECT_EQ(shown["users"][1]["type"], "user");
    // Bob's password opens the restarted drive although the saved state does not contain it: what
    // is stored is enough to check a password but not to read it.
    NemroOperationAuthUnlock unlock("bob-secret");
    EXPECT_TRUE(protectedSend(restarted, unlock));
    EXPECT_EQ(restarted.drive().describe()["lockState"], "unlocked");
}

TEST_F(K7DriveModel, ABadStateFileLeavesTheDriveUsable)
{
    addUsers();
    // The cases go from the wrong JSON type for the whole state to wrong values inside it: name
    // text that is not hexadecimal, a salt that is too short, a user with fields left out, a
    // number of 300 that exceeds one byte, and negative or textual capabilities.
    nlohmann::json cases[] = {
        nullptr,
        "text",
        {{"name", "zz"}, {"users", 5}},
        {{"salt", "00"}, {"users", {{{"number", 1}}}}},
        {{"salt", std::string(32, '0')}, {"users", {{{"number", 300}, {"type", 128}, {"name", ""}, {"digest", std::string(32, '0')}}}}},
        {{"capabilities", {{"flags", -1}, {"raid0Size", "big"}}}},
    };
    for (const auto& state : cases) {
        k7test::K7Loopback fresh;
        fresh.drive().loadState(state);
        NemroOperationAuthGetUsers users;
        ASSERT_TRUE(fresh.sendOperation(users));
        EXPECT_TRUE(users.isValid());
        // The capability flags must still be the default 3, also after the case that offers -1, so
        // a bad value is dropped and not converted.
        EXPECT_EQ(fresh.drive().saveState()["capabilities"]["flags"], 3);
    }
}

TEST_F(K7DriveModel, FaultHooksGiveStatusesAndShortAnswers)
{
    K7Drive::Fault status;
    status.cmd = 0x30;
    status.sub = 0x80;
    status.status = 2;
    drive.injectFault(status);
    EsataAnswer refused = ask(drive, 0x30, 0x80);
    EXPECT_EQ(refused.sts, 2);
    // A status fault changes only the status: the payload keeps its full 24 bytes, so callers must
    // look at the status before using the data.
    EXPECT_EQ(refused.payload.size(), 24u);
    EXPECT_EQ(ask(drive, 0x30, 0x80).sts, 0); // once only

    std::string error;
    // JSON numbers are decimal, so 8 and 32 mean command 0x08/0x20, whose answer has 28 bytes. Cut
    // to 10, the exchange still succeeds, but the operation is invalid and its unique id reads as
    // 0 and not as a partial value.
    ASSERT_TRUE(drive.injectFault(nlohmann::json{{"kind", "short"}, {"cmd", 8}, {"sub", 32}, {"bytes", 10}}, error));
    NemroOperationIdentify identify;
    ASSERT_TRUE(device.sendOperation(identify));
    EXPECT_FALSE(identify.isValid());
    EXPECT_EQ(identify.uniqueId(), 0u);

    // A busy status the driver retries: the second attempt answers.
    ASSERT_TRUE(drive.injectFault(nlohmann::json{{"status", 9}, {"times", 1}}, error));
    NemroOperationAuthGetUsers users;
    ASSERT_TRUE(device.sendOperation(users));
    EXPECT_TRUE(users.isValid());
    // Four refusals in a row outlast the driver's attempts.
    ASSERT_TRUE(drive.injectFault(nlohmann::json{{"status", 0x0C}, {"times", 4}}, error));
    NemroOperationAuthGetUsers again;
    // Running out of attempts is not a transport error: the send returns true, and the refusal
    // shows only in isValid.
    ASSERT_TRUE(device.sendOperation(again));
    EXPECT_FALSE(again.isValid());

    // In order: not an object, an unknown kind, a status that would mean success, one byte over
    // the limit of 496, a count that would never fire, and a command given as text.
    for (const nlohmann::json& bad : {nlohmann::json(3), nlohmann::json{{"kind", "slow"}}, nlohmann::json{{"status", 0}},
                                      nlohmann::json{{"bytes", 497}}, nlohmann::json{{"times", 0}},
                                      nlohmann::json{{"cmd", "30"}}}) {
        // Emptied each time so that a message left by the previous case cannot pass for this one.
        error.clear();
        EXPECT_FALSE(drive.injectFault(bad, error)) << bad.dump();
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(K7DriveModel, NamedFaultHooksOfTheMachine)
{
    EXPECT_FALSE(drive.armFault("slow", 1));
    // Without a command in its name the hook applies to different commands alike, and -1 keeps it
    // armed until the count of 0 below switches it off.
    ASSERT_TRUE(drive.armFault("short", -1));
    EXPECT_TRUE(ask(drive, 0x30, 0x80).payload.empty());
    EXPECT_TRUE(ask(drive, 0x08, 0x20).payload.empty());
    ASSERT_TRUE(drive.armFault("short", 0));
    EXPECT_EQ(ask(drive, 0x08, 0x20).payload.size(), 28u);
    for (const char* name : {"status-8", "status-9", "status-A", "status-B", "status-C", "status"}) {
        ASSERT_TRUE(drive.armFault(name, 1));
        EXPECT_NE(ask(drive, 0x30, 0x40).sts, 0) << name;
        EXPECT_EQ(ask(drive, 0x30, 0x40).sts, 0) << name;
    }
    // This hook lets the command run first and changes the status afterwards, unlike "status". The
    // caller sees a failure while the new name is already in place.
    ASSERT_TRUE(drive.armFault("after-status", 1));
    std::array<uint8_t, 64> name{};
    name[0] = 'Z';
    EsataAnswer renamed = ask(drive, 0x10, 0x01, 496, std::vector<uint8_t>(name.begin(), name.end()));
    EXPECT_EQ(renamed.sts, 1);
    EXPECT_EQ(drive.describe()["name"], "Z"); // done, though its answer says otherwise
    ASSERT_TRUE(drive.armFault("status", -1));
    drive.clearFaults();
    EXPECT_EQ(ask(drive, 0x30, 0x40).sts, 0);
}

TEST(K7DriveKey, AKeyThatIsNotHexadecimalBuildsNoDrive)
{
    k7test::FakeHost host;
    nsh::simulator::DriveIdentity identity;
    // A bad key gives a null pointer and not a drive with some other key, so a caller has to test
    // the result before using it.
    EXPECT_EQ(nsh::simulator::makeK7Drive(identity, "xyz", host), nullptr);
    EXPECT_NE(nsh::simulator::makeK7Drive(identity, "", host), nullptr);
}

} // namespace
