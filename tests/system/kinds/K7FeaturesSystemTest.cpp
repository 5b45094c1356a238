// The shipped service on the default machine serves the k7 drive's features over the bus through
// the filter driver: first administrator, lock and unlock with their notifications, the users, a
// password check, encryption disabled, the capabilities, the identity and name rows, and the
// lock-all of a session lock leaving a drive without users mounted; on the same machine with the
// k7 in two volumes, a lock refused by a held volume.
#include "system/kinds/ShippedService.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceHandle.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace kindstest;

const std::string kK7 = "97341094210FFD1C";

// In the other user's process: the volume handle it holds between two of the test's requests.
nsh::device::DeviceHandle& heldVolume()
{
    static nsh::device::DeviceHandle handle;
    return handle;
}

std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Opens the volume (its device path) for queries only, as any user may, and holds it; 0 when open.
int holdForQueries(const std::string& volume)
{
    uint32_t error = 0;
    heldVolume() = nsh::device::DeviceHandle::open(wide(volume), 0, 7, &error);
    return heldVolume().isValid() ? 0 : static_cast<int>(error ? error : 1);
}

int letGo(const std::string&)
{
    heldVolume().close();
    return 0;
}

// The machine a test serves, its file written in FOLDER where it needs one.
using MachineFile = std::filesystem::path (*)(const std::filesystem::path& folder);

std::filesystem::path defaultMachine(const std::filesystem::path&)
{
    return nsh::test::defaultMachineFile();
}

// The default machine with its k7 formatted for dual RAID: D: of RAID 0 and E: of RAID 1.
std::filesystem::path dualRaidMachine(const std::filesystem::path& folder)
{
    nlohmann::json machine = nlohmann::json::parse(std::ifstream(nsh::test::defaultMachineFile()));
    for (auto& drive : machine["drives"])
        if (drive["name"] == "k7")
            drive["media"] = {{"length", "1 TB"},
                              {"style", "MBR"},
                              {"partitions",
                               {{{"length", "400 GB"}, {"fileSystem", "NTFS"}, {"label", "RAID0"}, {"letter", "D"}},
                                {{"fileSystem", "NTFS"}, {"label", "RAID1"}, {"letter", "E"}}}}};
    const std::filesystem::path file = folder / "dual-raid.json";
    std::ofstream(file) << machine.dump(2);
    return file;
}

class K7FeaturesSystemTest : public ::testing::Test {
protected:
    explicit K7FeaturesSystemTest(MachineFile machineFile = defaultMachine) : machine{machineFile(root.path()), root.path()} {}

    void SetUp() override
    {
        ASSERT_TRUE(machine.isReady());
        ASSERT_TRUE(service.isRunning());
        ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    }

    // Sends COMMAND to the k7 drive and waits for ANSWER ("COMMAND_Result ARG ..." as received).
    bool answered(const std::string& command, const std::vector<std::string>& arguments, const std::string& answer)
    {
        const size_t before = client.countOf("tester: " + answer);
        client.request(kK7, command, arguments);
        return client.waitFor("tester: " + answer, before + 1);
    }
    // The notifications about the k7 drive since the last call.
    std::vector<std::string> notified()
    {
        std::vector<std::string> found;
        for (size_t i = m_seen; i < client.lines.size(); ++i)
            if (client.lines[i].rfind("notified: Notification_", 0) == 0 &&
                client.lines[i].find(kK7) != std::string::npos)
                found.push_back(client.lines[i]);
        m_seen = client.lines.size();
        return found;
    }
    // Whatever the service sent before has arrived; then the notifications since the last call.
    // A drive's requests run on its own thread, which notifies after it answers: the round trip
    // goes through that thread first, then through the main thread.
    std::vector<std::string> notifiedAfterBarrier()
    {
        EXPECT_TRUE(client.deviceBarrier(kK7, "Command_GetCapabilities"));
        EXPECT_TRUE(client.barrier());
        return notified();
    }
    void firstAdministrator()
    {
        ASSERT_TRUE(answered("Command_AddUser", {"Admin", "admin-pw", "1", "0", ""}, "Command_AddUser_Result 1"));
    }

    nsh::test::TempRoot root;
    // A program of another user (nobody), forked before this process starts its threads.
    nsh::test::OtherUserAgent nobody{65534, {holdForQueries, letGo}};
    RunningMachine machine;
    ShippedService service;
    Client client;

private:
    size_t m_seen = 0;
};

const std::string kLockChanged = "notified: Notification_LockStatusChanged " + kK7;
const std::string kUsersChanged = "notified: Notification_UserListChanged " + kK7;

TEST_F(K7FeaturesSystemTest, FirstAdministratorLockAndAWrongThenARightUnlock)
{
    notified();
    firstAdministrator();
    EXPECT_EQ(notifiedAfterBarrier(), std::vector<std::string>{kUsersChanged});
    EXPECT_TRUE(answered("Command_GetUsers", {}, "Command_GetUsers_Result 1"));
    EXPECT_TRUE(answered("GetUsersInfo", {"1"}, "GetUserInfo_Result 1 1 Admin"));

    EXPECT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
    EXPECT_EQ(notifiedAfterBarrier(), std::vector<std::string>{kLockChanged});
    EXPECT_TRUE(answered("Command_GetLockStatus", {}, "Command_GetLockStatus_Result 1"));

    EXPECT_TRUE(answered("Command_Unlock", {"1", "not-it"}, "Command_Unlock_Result 0"));
    EXPECT_TRUE(notifiedAfterBarrier().empty());
    EXPECT_TRUE(answered("Command_Unlock", {"1", "admin-pw"}, "Command_Unlock_Result 1"));
    EXPECT_EQ(notifiedAfterBarrier(), std::vector<std::string>{kLockChanged});
    EXPECT_TRUE(answered("Command_GetLockStatus", {}, "Command_GetLockStatus_Result 0"));
}

// Any user may open the k7's volume for queries (no data access): such a handle does not reach the
// file system and keeps no lock back, so the drive locks all the same. A handle that reads the
// volume, which only the system account gets, keeps the lock back until it is closed.
TEST_F(K7FeaturesSystemTest, AnotherUsersQueryHandleDoesNotKeepTheLockBack)
{
    firstAdministrator();
    // The device path of the k7's volume, once the drive has it with its letter.
    auto volume = [] {
        std::string letter;
        nsh::test::waitFor([&] {
            const nlohmann::json volumes = driveStatus("k7").value("volumes", nlohmann::json::array());
            if (!volumes.empty())
                letter = volumes[0].value("letter", "");
            return !letter.empty();
        });
        return "\\\\.\\" + letter + ":";
    };
    auto lockState = [] {
        const nlohmann::json state = driveStatus("k7")["firmwareState"];
        return state.is_object() ? state.value("lockState", "") : "";
    };
    // The first administrator leaves the volume dismounted (and gone from the machine) until the
    // drive is unlocked.
    ASSERT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
    ASSERT_TRUE(answered("Command_Unlock", {"1", "admin-pw"}, "Command_Unlock_Result 1"));
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_EQ(nobody.run(0, volume()), 0);
    EXPECT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
    EXPECT_EQ(lockState(), "locked");
    EXPECT_EQ(nobody.run(1), 0);
    ASSERT_TRUE(answered("Command_Unlock", {"1", "admin-pw"}, "Command_Unlock_Result 1"));

    {
        nsh::device::DeviceHandle reader = nsh::device::DeviceHandle::open(wide(volume()), nsh::device::kGenericRead, 7);
        ASSERT_TRUE(reader.isValid());
        EXPECT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 0"));
        EXPECT_EQ(lockState(), "unlocked");
    }
    EXPECT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
}

TEST_F(K7FeaturesSystemTest, UsersAddedRenamedMadeAdministratorCheckedAndRemoved)
{
    firstAdministrator();
    notifiedAfterBarrier();
    EXPECT_TRUE(answered("Command_AddUser", {"Bob", "bob-pw", "0", "1", "admin-pw"}, "Command_AddUser_Result 1"));
    EXPECT_EQ(notifiedAfterBarrier(), std::vector<std::string>{kUsersChanged});
    EXPECT_TRUE(answered("Command_GetUsers", {}, "Command_GetUsers_Result 1 2"));
    EXPECT_TRUE(answered("GetUsersInfo", {"2"}, "GetUserInfo_Result 2 0 Bob"));

    EXPECT_TRUE(answered("Command_ChangeUserName", {"2", "Robert", "1", "admin-pw"}, "Command_ChangeUserName_Result 1"));
    EXPECT_TRUE(answered("Command_ChangeUserIsAdmin", {"2", "1", "1", "admin-pw"}, "Command_ChangeUserIsAdmin_Result 1"));
    EXPECT_TRUE(answered("GetUsersInfo", {"2"}, "GetUserInfo_Result 2 1 Robert"));
    EXPECT_TRUE(answered("Command_CheckUserPassword", {"2", "bob-pw"}, "Command_CheckUserPassword_Result 1"));
    EXPECT_TRUE(answered("Command_CheckUserPassword", {"2", "not-it"}, "Command_CheckUserPassword_Result 0"));
    // The rename and the new right each changed the list; the checks did not.
    EXPECT_EQ(notifiedAfterBarrier(), (std::vector<std::string>{kUsersChanged, kUsersChanged}));

    // The administrator cannot remove itself, nor as 257 whose low 8 bits reach the drive.
    struct Case {
        const char* target;
        const char* answer;
    } cases[] = {{"1", "0"}, {"257", "0"}, {"2", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(answered("Command_RemoveUser", {c.target, "1", "admin-pw"},
                             std::string("Command_RemoveUser_Result ") + c.answer));
    }
    EXPECT_EQ(notifiedAfterBarrier(), std::vector<std::string>{kUsersChanged});
    EXPECT_TRUE(answered("Command_GetUsers", {}, "Command_GetUsers_Result 1"));
}

TEST_F(K7FeaturesSystemTest, EncryptionDisabledOnALockedDrive)
{
    firstAdministrator();
    ASSERT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
    notifiedAfterBarrier();
    EXPECT_TRUE(answered("Command_DisableEncryption", {"1", "admin-pw"}, "Command_DisableEncryption_Result 1"));
    EXPECT_EQ(notifiedAfterBarrier(), (std::vector<std::string>{kLockChanged, kUsersChanged}));
    EXPECT_TRUE(answered("Command_GetUsers", {}, "Command_GetUsers_Result"));
}

TEST_F(K7FeaturesSystemTest, CapabilitiesIdentityAndName)
{
    // The default machine's k7 drive: flags 3, modes 0, a RAID 0 span of 1953125000 sectors from sector 0.
    EXPECT_TRUE(answered("Command_GetCapabilities", {}, "Command_GetCapabilities_Result 3 0 0 0 1953125000 0 0"));
    EXPECT_TRUE(answered("Command_GetDeviceInfo", {},
                         "Command_GetDeviceInfo_Result " + kK7 +
                             " esata k7 Enterpr 4192 14940 "
                             "\\\\?\\SCSI#DISK&VEN_NEMRO&PROD_K7_ENTERPRISE#4&9A3D83E7&0&005000&ESATA-2#"
                             "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"));
    // No stored name: the product name.
    EXPECT_TRUE(answered("Command_GetDeviceName", {}, "Command_GetDeviceName_Result k7 Enterpr"));
}

// Whether every volume of the k7 drive is mounted, and its lock state as the drive tells it.
std::pair<bool, std::string> k7State()
{
    nlohmann::json k7 = driveStatus("k7");
    bool mounted = !k7["volumes"].empty();
    for (const auto& v : k7["volumes"])
        mounted = mounted && v["mounted"] == true;
    return {mounted, k7["firmwareState"]["lockState"].is_string() ? k7["firmwareState"]["lockState"].get<std::string>() : "?"};
}

TEST_F(K7FeaturesSystemTest, ASessionLockLeavesADriveWithoutUsersMountedAndLocksOneWithUsers)
{
    ASSERT_EQ(k7State(), (std::pair<bool, std::string>{true, "no users"}));
    // The lock-all tells the programs of each lockable drive once it has been asked to lock.
    ASSERT_EQ(simulator({"session", "lock"}), 0);
    ASSERT_TRUE(client.waitFor(kLockChanged));
    EXPECT_EQ(k7State(), (std::pair<bool, std::string>{true, "no users"}));

    ASSERT_EQ(simulator({"session", "unlock"}), 0);
    firstAdministrator();
    ASSERT_EQ(simulator({"session", "lock"}), 0);
    ASSERT_TRUE(client.waitFor(kLockChanged, 2));
    EXPECT_EQ(k7State(), (std::pair<bool, std::string>{false, "locked"}));
}

class K7DualRaidSystemTest : public K7FeaturesSystemTest {
protected:
    K7DualRaidSystemTest() : K7FeaturesSystemTest(dualRaidMachine) {}
};

// A lock refused because a program holds E: open, whether the user asked for it or the session's
// lock did, leaves the drive unlocked with both volumes usable: D: opens, for the system account
// and for another account's queries, and E:'s holder writes on. Once E: is let go the lock takes
// both volumes; another account cannot hold it back.
TEST_F(K7DualRaidSystemTest, ALockRefusedByAHeldVolumeLeavesBothVolumesUsable)
{
    const std::vector<std::string> bothVolumes{"RAID0", "RAID1"};
    auto lockState = [] { return driveStatus("k7")["firmwareState"].value("lockState", ""); };
    auto openVolume = [](const char* path) {
        return nsh::device::DeviceHandle::open(wide(path), nsh::device::kGenericRead | nsh::device::kGenericWrite, 7);
    };
    firstAdministrator();
    // The first administrator leaves the volumes away until the drive is unlocked.
    ASSERT_TRUE(answered("Command_Unlock", {"1", "admin-pw"}, "Command_Unlock_Result 1"));
    ASSERT_EQ(volumeLabelsOf("k7"), bothVolumes);
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    for (const bool bySession : {false, true}) {
        SCOPED_TRACE(bySession ? "the session's lock" : "Command_Lock");
        {
            nsh::device::DeviceHandle held = openVolume("\\\\.\\E:");
            ASSERT_TRUE(held.isValid());
            const std::vector<uint8_t> sector(512, 0xA5);
            uint32_t done = 0;
            ASSERT_TRUE(held.write(0, sector.data(), 512, &done));
            if (bySession) {
                const size_t before = client.countOf(kLockChanged);
                ASSERT_EQ(simulator({"session", "lock"}), 0);
                ASSERT_TRUE(client.waitFor(kLockChanged, before + 1));
                ASSERT_EQ(simulator({"session", "unlock"}), 0);
            } else {
                ASSERT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 0"));
            }
            EXPECT_EQ(lockState(), "unlocked");
            EXPECT_EQ(volumeLabelsOf("k7"), bothVolumes);
            nsh::device::DeviceHandle other = openVolume("\\\\.\\D:");
            std::vector<uint8_t> read(512, 0);
            EXPECT_TRUE(other.isValid() && other.read(0, read.data(), 512, &done)) << "D: opens and reads";
            EXPECT_EQ(nobody.run(0, "\\\\.\\D:"), 0) << "another account's program opens D: for its queries";
            EXPECT_EQ(nobody.run(1), 0);
            EXPECT_TRUE(held.write(512, sector.data(), 512, &done)) << "the holder writes on";
            EXPECT_TRUE(held.read(0, read.data(), 512, &done));
            EXPECT_EQ(read, sector);
        }
        EXPECT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
        EXPECT_TRUE(volumeLabelsOf("k7").empty());
        ASSERT_TRUE(answered("Command_Unlock", {"1", "admin-pw"}, "Command_Unlock_Result 1"));
        ASSERT_EQ(volumeLabelsOf("k7"), bothVolumes);
    }
    // Another account's program can hold E: for its queries only, which keeps no lock back: the
    // lock takes both volumes and the unlock gives both back.
    ASSERT_EQ(nobody.run(0, "\\\\.\\E:"), 0);
    EXPECT_TRUE(answered("Command_Lock", {}, "Command_Lock_Result 1"));
    EXPECT_TRUE(volumeLabelsOf("k7").empty());
    EXPECT_EQ(nobody.run(1), 0);
    ASSERT_TRUE(answered("Command_Unlock", {"1", "admin-pw"}, "Command_Unlock_Result 1"));
    EXPECT_EQ(volumeLabelsOf("k7"), bothVolumes);
}

} // namespace
