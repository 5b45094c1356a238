// The default machine's k7 drive as a separate nsh_simulator process serves it: the service's k7
// operations from this process reach the drive through platform/device, its state shows in
// "nsh_simulator status" without passwords, the firmware's fault hooks are armed from the command
// line, and names, users and passwords last a restart of the simulator.
#include "common/device/DeviceEnumeration.h"
#include "service/comms/K7Comms.h"
#include "service/comms/K7VendorScsiChannel.h"
#include "service/comms/NemroOperations.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/RunningSimulator.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

using nlohmann::json;

namespace {

constexpr const char* kDrive = "k7";
// Both passwords contain "secret", the word the status test searches for in the output and in the
// kept files. A changed password must keep that word, and no user or drive name may contain it, or
// the search loses its meaning.
const std::string kAdminPassword = "k7-admin-secret";
const std::string kUserPassword = "k7-user-secret";

// How this process reaches the drive.
enum class Channel {
    VendorScsi,   // the bridge chip's vendor SCSI command on the disk itself
    FilterDriver, // the service's own way: the disk's TELMUDRV path, the driver in the machine's kernel
};

// Googletest appends the result to the test name, so it must be unique per channel and hold only
// letters, digits or underscores.
std::string channelName(const testing::TestParamInfo<Channel>& info)
{
    switch (info.param) {
    case Channel::VendorScsi:
        return "VendorScsi";
    case Channel::FilterDriver:
        return "FilterDriver";
    }
    return "Unknown";
}

// A failed status call is recorded but does not stop the caller: an empty object comes back, as it
// does for an unknown drive name, so callers check for the field they need.
json driveStatus(const std::string& name)
{
    json status;
    std::string error;
    EXPECT_TRUE(nsh::simulator::machineStatus(status, error)) << error;
    for (const auto& d : status["drives"])
        if (d["name"] == name)
            return d;
    return json::object();
}

// The array starts zeroed and text past 64 bytes is cut off. "Office k7" fills 9 bytes and leaves
// 55 zeros behind it.
std::array<uint8_t, 64> deviceName(const std::string& text)
{
    std::array<uint8_t, 64> name{};
    std::memcpy(name.data(), text.data(), std::min(text.size(), name.size()));
    return name;
}

class K7RunningMachine : public testing::TestWithParam<Channel> {
protected:
    void SetUp() override
    {
        // The key is set before connect() so that it is in place before the test sends its first
        // operation.
        calsemi::setCipherKey(calsemi::defaultCipherKey());
        ASSERT_TRUE(simulator.isReady());
        connect();
    }

    void connect()
    {
        // The path is asked for on every connect instead of being remembered, so a restarted
        // simulator may present the disk under another one.
        json drive = driveStatus(kDrive);
        ASSERT_TRUE(drive.contains("diskPath")) << drive.dump();
        std::string path = drive["diskPath"];
        // Each char is widened on its own, which holds for ASCII paths.
        std::wstring diskPath(path.begin(), path.end());
        switch (GetParam()) {
        case Channel::VendorScsi:
            comms = k7test::vendorScsiChannelOnDisk(diskPath);
            break;
        case Channel::FilterDriver:
            comms = createCommsDevice(path);
            break;
        }
        ASSERT_NE(comms, nullptr);
    }

    // The device object is released before its simulator stops, and connect() then builds a new
    // one from the new process's status. Operations sent afterwards therefore see only what the
    // drive kept.
    void restart()
    {
        comms.reset();
        EXPECT_EQ(simulator.stop(), 0);
        ASSERT_TRUE(simulator.start());
        connect();
    }

    // True needs both a completed send and a valid answer. Tests that expect the drive to refuse
    // an operation call sendOperation() directly, since this result cannot tell a refusal from a
    // failed send.
    template <typename Op>
    bool exchange(Op& op)
    {
        return comms->sendOperation(op) && op.isValid();
    }

    // The drive's users as numbers and names.
    std::vector<std::pair<int, std::string>> users()
    {
        std::vector<std::pair<int, std::string>> result;
        // Takes two steps: one operation lists the numbers, then one per number fetches the name.
        // The drive's order is kept, and the tests compare it as well.
        NemroOperationAuthGetUsers list;
        EXPECT_TRUE(exchange(list));
        for (int number : list.numbers()) {
            NemroOperationAuthGetUserInfo info(number);
            EXPECT_TRUE(exchange(info)) << number;
            result.emplace_back(number, info.name());
        }
        return result;
    }

    // An invalid answer gives 0, which matches none of the states the tests expect: 1 without
    // users, 3 unlocked, 4 locked.
    uint8_t authState()
    {
        calsemi::TelMuOperationAuthGetStatus status;
        EXPECT_TRUE(comms->sendOperation(status));
        return status.isValid() ? status.authState() : 0;
    }

    // Needs a drive without users. The first user is added with number 0 and an empty password
    // because no administrator exists yet; the second is authorised by user 1 and the
    // administrator's password. Admin becomes number 1 and Bob number 2, and the drive is left
    // unlocked.
    void setUpUsers()
    {
        NemroOperationAuthAddUser admin(0, "", true, "Admin", kAdminPassword);
        ASSERT_TRUE(sendProtected(*comms, admin));
        NemroOperationAuthAddUser user(1, kAdminPassword, false, "Bob", kUserPassword);
        ASSERT_TRUE(sendProtected(*comms, user));
    }

    // The order of these members matters: the simulator's log path comes from root, so root is
    // built first. Destruction runs in reverse, releasing comms before the simulator and the
    // directory last.
    nsh::test::TempRoot root;
    nsh::test::RunningSimulator simulator{nsh::test::defaultMachineFile(), root.path() / "simulator.log"};
    std::unique_ptr<calsemi::CommsCapableDevice> comms;
};

TEST_P(K7RunningMachine, IdentityCapabilitiesAndName)
{
    NemroOperationIdentify identify;
    ASSERT_TRUE(exchange(identify));
    EXPECT_EQ(identify.vendorId(), 0x3A5C);
    EXPECT_EQ(identify.text(), "Nemro k7 Enterpr"); // the 16 bytes the field holds
    EXPECT_NE(identify.uniqueId(), 0u);

    NemroOperationGetCapabilities bits;
    ASSERT_TRUE(exchange(bits));
    EXPECT_EQ(bits.capabilityBits(), 0x03u);
    NemroOperationGetRAIDMode raid;
    ASSERT_TRUE(exchange(raid));
    // The size is counted in 512-byte blocks: 1000000000000 / 512 = 1953125000.
    EXPECT_EQ(raid.capabilities().raid0Size, 1000000000000ull / 512);

    NemroOperationGetDeviceName empty;
    ASSERT_TRUE(exchange(empty));
    EXPECT_EQ(empty.name(), "");
    NemroOperationSetDeviceName rename(deviceName("Office k7"));
    ASSERT_TRUE(exchange(rename));
    NemroOperationGetDeviceName named;
    ASSERT_TRUE(exchange(named));
    EXPECT_EQ(named.name(), "Office k7");
}

TEST_P(K7RunningMachine, UsersUnlockAndDeauthorise)
{
    EXPECT_EQ(authState(), 1); // no users yet
    setUpUsers();
    EXPECT_EQ(users(), (std::vector<std::pair<int, std::string>>{{1, "Admin"}, {2, "Bob"}}));

    // A user cannot add users: only an administrator's password does.
    NemroOperationAuthAddUser byUser(2, kUserPassword, false, "Eve", "eve");
    EXPECT_FALSE(sendProtected(*comms, byUser));

    uint32_t state = 0;
    ASSERT_TRUE(comms->deauthenticate(state));
    EXPECT_EQ(state, TELMU_STATE_UNAUTH);
    EXPECT_EQ(authState(), 4);
    // Already locked: the de-authorise is still answered as done.
    state = 0;
    // Without the reset to 0 above, the value left by the first call would satisfy the check below
    // even if this call wrote nothing.
    ASSERT_TRUE(comms->deauthenticate(state));
    EXPECT_EQ(state, TELMU_STATE_UNAUTH);

    // A false result alone could also mean a failed exchange; the status byte 0x02 shows that the
    // drive answered and refused.
    NemroOperationAuthUnlock wrong("not-the-password");
    EXPECT_FALSE(sendProtected(*comms, wrong));
    EXPECT_EQ(wrong.answer()[calsemi::TelMuOperation::kStatusByte], 0x02);
    EXPECT_EQ(authState(), 4);
    // The unlock carries a password but no user number, and an ordinary user's password is enough.
    NemroOperationAuthUnlock right(kUserPassword);
    EXPECT_TRUE(sendProtected(*comms, right));
    EXPECT_EQ(authState(), 3);
}

TEST_P(K7RunningMachine, StatusShowsUsersAndNameAndNeverAPassword)
{
    setUpUsers();
    NemroOperationSetDeviceName rename(deviceName("Office k7"));
    ASSERT_TRUE(exchange(rename));

    std::string output;
    ASSERT_EQ(nsh::test::runSimulator({"status"}, &output), 0);
    // The raw text is searched before parsing, so a password in any field or drive entry is found.
    EXPECT_EQ(output.find("secret"), std::string::npos);
    json status = json::parse(output), shown;
    for (const auto& d : status["drives"])
        if (d["name"] == kDrive)
            shown = d["firmwareState"];
    EXPECT_EQ(shown["name"], "Office k7");
    EXPECT_EQ(shown["lockState"], "unlocked"); // the administrator who set the drive up
    EXPECT_EQ(shown["users"], json::parse(R"([{"number": 1, "name": "Admin", "type": "administrator"},
                                               {"number": 2, "name": "Bob", "type": "user"}])"));
    // What the drive keeps holds no password either.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text.find("secret"), std::string::npos) << entry.path();
        }
}

TEST_P(K7RunningMachine, FirmwareFaultHooksAreArmedFromTheCommandLine)
{
    struct Case {
        const char* hook;
        uint8_t status;
    };
    // The filter driver redoes the exchange on 8, 9, 0Bh and 0Ch and waits on 0Ah: those hooks are
    // seen bare only on the vendor channel.
    std::vector<Case> cases = {{"status", 0x01}};
    if (GetParam() == Channel::VendorScsi)
        cases.insert(cases.end(), {{"status-9", 0x09}, {"chip-busy", 0x0A}});
    for (const auto& c : cases) {
        // One armed fault is used up by one operation, so the first identify fails and the second
        // succeeds. With "status-9" on the filter driver, the redone exchange would use it up
        // unseen.
        ASSERT_EQ(nsh::test::runSimulator({"fault", "--drive", kDrive, "--firmware", c.hook, "--times", "1"}), 0) << c.hook;
        NemroOperationIdentify failed;
        // The send itself must succeed: the fault shows in the answer's status byte, not as a
        // transport error.
        ASSERT_TRUE(comms->sendOperation(failed)) << c.hook;
        EXPECT_FALSE(failed.isValid()) << c.hook;
        EXPECT_EQ(failed.answer()[calsemi::TelMuOperation::kStatusByte], c.status) << c.hook;
        NemroOperationIdentify again;
        EXPECT_TRUE(exchange(again)) << c.hook;
    }
    // No operation runs between arming and clearing, so all 100 faults are still pending when they
    // are cleared; any left over would fail the identify below.
    ASSERT_EQ(nsh::test::runSimulator({"fault", "--drive", kDrive, "--firmware", "status", "--times", "100"}), 0);
    ASSERT_EQ(nsh::test::runSimulator({"fault", "clear"}), 0);
    NemroOperationIdentify cleared;
    EXPECT_TRUE(exchange(cleared));
}

TEST_P(K7RunningMachine, NameUsersAndPasswordsLastARestart)
{
    setUpUsers();
    NemroOperationSetDeviceName rename(deviceName("Office k7"));
    ASSERT_TRUE(exchange(rename));
    NemroOperationAuthChangeUserName renameUser(1, kAdminPassword, 2, "Robert");
    ASSERT_TRUE(sendProtected(*comms, renameUser));

    restart();

    NemroOperationGetDeviceName named;
    ASSERT_TRUE(exchange(named));
    EXPECT_EQ(named.name(), "Office k7");
    EXPECT_EQ(users(), (std::vector<std::pair<int, std::string>>{{1, "Admin"}, {2, "Robert"}}));
    EXPECT_EQ(authState(), 4); // a drive comes up locked
    // The wrong password is tried first, while the drive is still locked. It differs from the
    // right one only by a trailing character, so a drive that accepted anything after reloading
    // would be caught.
    NemroOperationAuthUnlock wrong(kAdminPassword + "x");
    EXPECT_FALSE(sendProtected(*comms, wrong));
    NemroOperationAuthUnlock right(kAdminPassword);
    EXPECT_TRUE(sendProtected(*comms, right));
    EXPECT_EQ(authState(), 3);
}

// Each test runs once per channel, with names ending in /VendorScsi or /FilterDriver. A new
// channel needs an entry here and a case in both channelName() and connect().
INSTANTIATE_TEST_SUITE_P(Channels, K7RunningMachine, testing::Values(Channel::VendorScsi, Channel::FilterDriver),
                         channelName);

} // namespace
