// The machine's rules, called directly: disk numbers and letters, event order, volume lock,
// dismount, eject, update-properties, access, fault hooks, lasting state and the firmware path.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceErrors.h"
#include "platform/paths/RuntimePaths.h"
#include "simulator/Bytes.h"
#include "simulator/Machine.h"
#include "simulator/MachineFile.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <fstream>
#include <unistd.h>

using namespace nsh::simulator;
using namespace nsh::device;
using nlohmann::json;

namespace {

// The tests count on the order and shape of these drives. At start "sys", "one" and "two" take
// disks 0, 1 and 2; "sys" has volume C, "one" has D and E, and "two" has F. "late" begins
// unplugged so that a test can let it claim whatever has been freed. Adding a drive or partition
// shifts those numbers and letters throughout the tests.
MachineDescription smallMachine()
{
    MachineDescription m;
    std::string error;
    bool ok = parseMachine(json::parse(R"({
      "drives": [
        {"name": "sys", "bus": "internal", "system": true, "product": "DISK",
         "media": {"length": "100 GiB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "one", "vendorId": "3A5C", "productId": "1040", "serial": "ONE1", "vendor": "Nemro", "product": "One",
         "media": {"length": "10 GiB", "partitions": [{"length": "4 GiB", "fileSystem": "NTFS", "label": "ONE"},
                                                      {"fileSystem": "FAT32", "label": "TWO"}]}},
        {"name": "two", "vendorId": "3A5C", "productId": "1041", "serial": "TWO2", "vendor": "Nemro", "product": "Two",
         "button": true, "media": {"length": "10 GiB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "late", "plugged": false, "vendorId": "3A5C", "productId": "1042", "serial": "LATE3",
         "media": {"length": "10 GiB", "partitions": [{"fileSystem": "NTFS"}]}}
      ]})"),
                            m, error);
    // A fatal gtest assertion can only be used in a function returning void, so a bad document is
    // reported by throwing.
    if (!ok)
        throw std::runtime_error(error);
    return m;
}

class MachineTest : public ::testing::Test {
protected:
    MachineTest() : machine(smallMachine(), nsh::paths::machineDirectory())
    {
        // The sink is set before the start, so events raised while starting are recorded as well.
        // Tests that count events clear the list first.
        machine.setEventSink([this](const json& e) { events.push_back(e); });
        std::string error;
        if (!machine.start(error))
            throw std::runtime_error(error);
    }

    json drive(const std::string& name)
    {
        // Every call takes a new status, so the result is a snapshot that does not follow later
        // changes. A name that is not found gives a null value.
        json status = machine.status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                return d;
        return json();
    }

    // Opens a path as the machine's owner (an administrator) unless told otherwise.
    uint64_t open(const std::wstring& path, uint32_t access = kMaximumAllowed, uid_t uid = getuid())
    {
        // The error code is dropped and only the handle is returned, with 0 meaning failure. Tests
        // that check the reason for a refusal call machine.open themselves.
        uint32_t error = 0;
        return machine.open(path, access, 7, Caller{uid, getpid()}, error);
    }

    ControlReply control(uint64_t handle, uint32_t code, std::vector<uint8_t> in = {}, uint32_t outSize = 0)
    {
        // Neither transfer data nor a transfer length is passed, which suits the plain requests.
        // The pass-through tests need both and call machine.control directly.
        return machine.control(handle, code, in, outSize, {}, 0);
    }

    std::wstring volumePath(const std::string& name, size_t index)
    {
        // The path is looked up anew each time, since volumes change with plugging, ejecting and
        // updating. If the drive or the index is missing, the lookup yields a null value and its
        // conversion to a string throws, which fails the test at once.
        std::string path = drive(name)["volumes"][index]["path"];
        return std::wstring(path.begin(), path.end());
    }

    std::wstring diskPath(const std::string& name)
    {
        std::string path = drive(name)["diskPath"];
        return std::wstring(path.begin(), path.end());
    }

    // The order of these members matters. The root has to exist before the machine is built in its
    // directory, and the event list must outlive the machine because the sink writes into it.
    nsh::test::TempRoot root;
    std::vector<json> events;
    Machine machine;
};

TEST_F(MachineTest, DiskNumbersAreTheLowestFreeAndComeBackAfterRemoval)
{
    EXPECT_EQ(drive("sys")["diskNumber"], 0);
    EXPECT_EQ(drive("one")["diskNumber"], 1);
    EXPECT_EQ(drive("two")["diskNumber"], 2);
    std::string error;
    ASSERT_TRUE(machine.unplug("one", error));
    ASSERT_TRUE(machine.plug("late", error));
    // Unplugging "one" freed number 1 while 0 and 2 stayed in use, so "late" gets 1.
    EXPECT_EQ(drive("late")["diskNumber"], 1);
    ASSERT_TRUE(machine.plug("one", error));
    // A drive has no claim to its earlier number: 0, 1 and 2 are now taken, so "one" returns as
    // disk 3.
    EXPECT_EQ(drive("one")["diskNumber"], 3);
    // Plugging a drive that is already in, or unplugging a name the machine does not know, is
    // reported as a failure and not ignored.
    EXPECT_FALSE(machine.plug("one", error));
    EXPECT_FALSE(machine.unplug("nobody", error));
}

TEST_F(MachineTest, LettersAreCForTheSystemDiskAndTheLowestFreeOnArrival)
{
    std::string letters;
    uint32_t error = 0;
    ASSERT_TRUE(machine.logicalDrives(letters, error));
    EXPECT_EQ(letters, "CDEF");
    std::string why;
    ASSERT_TRUE(machine.unplug("one", why));
    ASSERT_TRUE(machine.plug("late", why));
    ASSERT_TRUE(machine.logicalDrives(letters, error));
    // "one" gave up D and E, and "late" has a single partition and takes the lower of them. E
    // stays free, so the list has a gap between D and F.
    EXPECT_EQ(letters, "CDF");
    EXPECT_EQ(drive("late")["volumes"][0]["letter"], "D");
}

TEST_F(MachineTest, ArrivalRaisesTheDiskThenItsVolumesAndRemovalTheReverse)
{
    std::string error;
    events.clear();
    ASSERT_TRUE(machine.unplug("one", error));
    ASSERT_TRUE(machine.plug("one", error));
    // Drive "one" is one disk with two volumes, so leaving and returning raise three events each.
    // The count is asserted because the lambda below indexes the list without a check.
    ASSERT_EQ(events.size(), 6u);
    auto is = [&](size_t i, uint32_t type, const wchar_t* cls) {
        // The class constants are wide strings while the events carry narrow ones, so the constant
        // is narrowed before comparing.
        std::wstring wide(cls);
        return events[i]["type"] == type && events[i]["class"] == std::string(wide.begin(), wide.end());
    };
    EXPECT_TRUE(is(0, kDeviceRemoveComplete, kVolumeInterfaceClass));
    EXPECT_TRUE(is(1, kDeviceRemoveComplete, kVolumeInterfaceClass));
    EXPECT_TRUE(is(2, kDeviceRemoveComplete, kDiskInterfaceClass));
    EXPECT_TRUE(is(3, kDeviceArrival, kDiskInterfaceClass));
    EXPECT_TRUE(is(4, kDeviceArrival, kVolumeInterfaceClass));
    EXPECT_TRUE(is(5, kDeviceArrival, kVolumeInterfaceClass));
    // The path in the arrival event must be the one the status shows, so a listener can open the
    // disk from the event alone.
    EXPECT_EQ(events[3]["path"], drive("one")["diskPath"]);
}

TEST_F(MachineTest, LockIsRefusedWhileAnotherHandleIsOpenOrFilesAreInUse)
{
    uint64_t first = open(volumePath("one", 0));
    uint64_t second = open(volumePath("one", 0));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // The second handle alone blocks the lock: once it is closed, the same request on the same
    // handle succeeds.
    EXPECT_EQ(control(first, kFsctlLockVolume).error, kErrorAccessDenied);
    machine.close(second);
    ASSERT_TRUE(control(first, kFsctlLockVolume).ok);
    // Locked: nobody else opens it, and its information is not given.
    uint32_t error = 0;
    EXPECT_EQ(machine.open(volumePath("one", 0), kMaximumAllowed, 7, Caller{getuid(), getpid()}, error), 0u);
    EXPECT_EQ(error, kErrorAccessDenied);
    VolumeInfo info;
    EXPECT_FALSE(machine.volumeInformation(L"D:\\", info, error));
    // The holder of the lock can still dismount, and the dismount does not end the lock, since the
    // unlock after it succeeds. Only the second unlock finds nothing to release.
    ASSERT_TRUE(control(first, kFsctlDismountVolume).ok);
    ASSERT_TRUE(control(first, kFsctlUnlockVolume).ok);
    EXPECT_EQ(control(first, kFsctlUnlockVolume).error, kErrorNotLocked);
    machine.close(first);

    std::string why;
    // The earlier handles are closed by now, so the refusal below can come only from the drive
    // being marked in use.
    ASSERT_TRUE(machine.setInUse("one", true, why));
    uint64_t alone = open(volumePath("one", 0));
    EXPECT_EQ(control(alone, kFsctlLockVolume).error, kErrorAccessDenied);
}

// A handle without data access does not reach the file system, so it holds no lock back, whoever
// holds it; a handle that reads or writes the volume does.
TEST_F(MachineTest, OnlyAHandleWithDataAccessHoldsTheLockBack)
{
    // Any uid other than the one running the test will do: the machine treats the test's own uid
    // as the administrator and this one as an ordinary user.
    const uid_t stranger = getuid() + 4242;
    struct Case {
        const char* name;
        uint32_t access;
        uid_t uid;
        bool holdsBack;
    } cases[] = {
        {"no access, another user", 0, stranger, false},
        {"attributes, another user", kFileReadAttributes, stranger, false},
        {"synchronize, another user", kSynchronize, stranger, false},
        {"attributes and synchronize, another user", kFileReadAttributes | kSynchronize, stranger, false},
        {"maximum allowed, another user (a query)", kMaximumAllowed, stranger, false},
        {"no access, the administrator", 0, getuid(), false},
        {"read data, the administrator", kFileReadData, getuid(), true},
        {"write data, the administrator", kFileWriteData, getuid(), true},
        {"generic read, the administrator", kGenericRead, getuid(), true},
        {"maximum allowed, the administrator", kMaximumAllowed, getuid(), true},
    };
    // Each round opens the handle under test first and then a second one that tries to lock. That
    // second handle always has full access, so the result depends only on what the first was
    // granted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t held = open(volumePath("one", 0), c.access, c.uid);
        ASSERT_NE(held, 0u);
        uint64_t locker = open(volumePath("one", 0));
        ControlReply lock = control(locker, kFsctlLockVolume);
        EXPECT_EQ(lock.ok, !c.holdsBack);
        // A dismount is tried only when the lock was gained; in the other cases the reason for the
        // refusal is checked instead.
        if (c.holdsBack)
            EXPECT_EQ(lock.error, kErrorAccessDenied);
        else
            EXPECT_TRUE(control(locker, kFsctlDismountVolume).ok);
        // Both handles are closed before the next case. Closing the locker also ends its lock, and
        // a data handle left open here would hold back the lock in every later round.
        machine.close(locker);
        machine.close(held);
    }
}

TEST_F(MachineTest, ForcedDismountLeavesOtherHandlesWithoutTheFileSystem)
{
    uint64_t mine = open(volumePath("one", 0));
    uint64_t theirs = open(volumePath("one", 0));
    // No lock is held and another handle is open, yet the dismount goes through: unlike a lock, it
    // does not wait for others to let go.
    ASSERT_TRUE(control(mine, kFsctlDismountVolume).ok);
    // The error is "not ready" and not "access denied", because the old handle has lost its file
    // system; it is not being kept out by someone else's lock.
    EXPECT_EQ(control(theirs, kFsctlLockVolume).error, kErrorNotReady);
    // Requests below the file system still work on the old handle.
    EXPECT_TRUE(control(theirs, kIoctlStorageGetDeviceNumber, {}, 12).ok);
    machine.close(theirs);
    // The handle that asked for the dismount is not cut off by it, and with the other handle
    // closed it can take the lock.
    EXPECT_TRUE(control(mine, kFsctlLockVolume).ok);
}

TEST_F(MachineTest, EjectTakesTheVolumesAwayUnlessRemovalIsPrevented)
{
    uint64_t disk = open(diskPath("one"));
    uint64_t other = open(diskPath("one"));
    // Removal is prevented through one handle and the eject is tried through another, so the
    // prevention has to count for the disk as a whole. Sending 0 through the same handle lifts it.
    ASSERT_TRUE(control(other, kIoctlStorageMediaRemoval, {1}).ok);
    EXPECT_EQ(control(disk, kIoctlStorageEjectMedia).error, kErrorBusy);
    ASSERT_TRUE(control(other, kIoctlStorageMediaRemoval, {0}).ok);
    events.clear();
    ASSERT_TRUE(control(disk, kIoctlStorageEjectMedia).ok);
    // One removal is raised for each of the two volumes and none for the disk, which stays
    // attached without media. That is why its handle still answers below, but with "not ready".
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(drive("one")["volumes"].empty());
    EXPECT_EQ(control(disk, kIoctlDiskGetLengthInfo, {}, 8).error, kErrorNotReady);
    // Plugging it again takes the media back in.
    std::string error;
    // Plugging a drive that is already in normally fails; it succeeds here because the eject has
    // taken its media out.
    ASSERT_TRUE(machine.plug("one", error));
    EXPECT_EQ(drive("one")["volumes"].size(), 2u);
    // The system disk cannot be ejected.
    EXPECT_FALSE(control(open(diskPath("sys")), kIoctlStorageEjectMedia).ok);
}

TEST_F(MachineTest, UpdatePropertiesRereadsThePartitionsAndRaisesVolumeEvents)
{
    uint64_t disk = open(diskPath("one"));
    MediaDescription media;
    std::string error;
    ASSERT_TRUE(parseMedia(json::parse(R"({"length": "10 GiB", "partitions": [
        {"length": "4 GiB", "fileSystem": "exFAT", "label": "NEW"}, {"length": "2 GiB", "fileSystem": "NTFS"},
        {"fileSystem": "NTFS"}]})"),
                           "media", media, error));
    // This replaces what is on the media without telling the machine's volume list, as a program
    // writing a partition table would. The list changes only when the update request arrives.
    ASSERT_TRUE(machine.writeMedia("one", media, error));
    EXPECT_EQ(drive("one")["volumes"].size(), 2u); // not seen before the update
    events.clear();
    ASSERT_TRUE(control(disk, kIoctlDiskUpdateProperties).ok);
    // The first partition kept its place (same volume, new file system); the second changed.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["type"], kDeviceRemoveComplete);
    EXPECT_EQ(events[1]["type"], kDeviceArrival);
    EXPECT_EQ(events[2]["type"], kDeviceArrival);
    auto volumes = drive("one")["volumes"];
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0]["fileSystem"], "exFAT");
    EXPECT_EQ(volumes[0]["letter"], "D");

    // The reply is an 8-byte head followed by four 32-byte entries, 8 + 4 * 32 = 136 bytes. Four
    // entries are reported although the disk has three partitions, so a buffer of 100 bytes is too
    // small.
    ControlReply layout = control(disk, kIoctlDiskGetDriveLayout, {}, 136);
    ASSERT_TRUE(layout.ok);
    EXPECT_EQ(getU32(layout.out, 0), 4u);
    // Entry 2 begins at 8 + 32 * 2 = 72 and opens with its offset. The partitions before it take 4
    // GiB and 2 GiB and the first starts at 1 MiB, so the third starts at 6 GiB plus 1 MiB. The
    // two values share no bits, so joining them with | equals adding them.
    EXPECT_EQ(getU64(layout.out, 8 + 32 * 2), 6ull << 30 | 1ull << 20); // third partition's offset
    EXPECT_EQ(control(disk, kIoctlDiskGetDriveLayout, {}, 100).error, kErrorInsufficientBuffer);
}

TEST_F(MachineTest, DisksAndVolumesOpenForControlOnlyForAdministrators)
{
    uid_t stranger = getuid() + 4242;
    uint32_t error = 0;
    EXPECT_EQ(machine.open(volumePath("one", 0), kGenericRead, 7, Caller{stranger, 1}, error), 0u);
    EXPECT_EQ(error, kErrorAccessDenied);
    // Asking for the maximum allowed does not fail for an ordinary user but gives a handle good
    // for queries only. The device number can be read through it, while locking and reading the
    // length are refused.
    uint64_t query = open(volumePath("one", 0), kMaximumAllowed, stranger);
    ASSERT_NE(query, 0u);
    EXPECT_TRUE(control(query, kIoctlStorageGetDeviceNumber, {}, 12).ok);
    EXPECT_EQ(control(query, kFsctlLockVolume).error, kErrorAccessDenied);
    EXPECT_EQ(control(query, kIoctlDiskGetLengthInfo, {}, 8).error, kErrorAccessDenied);
    std::string why;
    EXPECT_FALSE(machine.setVolumeLabel(L"D:\\", "X", Caller{stranger, 1}, error));
}

TEST_F(MachineTest, FaultHooksFailAndDelayMatchingCallsForTheirCount)
{
    std::vector<std::chrono::milliseconds> waited;
    // The replacement sleeper only records the delay, so the test takes no real time and can check
    // how long the machine meant to wait.
    machine.setSleeper([&](std::chrono::milliseconds ms) { waited.push_back(ms); });
    uint64_t disk = open(diskPath("one"));
    Fault fault;
    fault.drive = "one";
    fault.call = "control";
    fault.code = kIoctlStorageMediaRemoval;
    fault.error = kErrorGenFailure;
    fault.delayMs = 250;
    fault.times = 1;
    machine.addFault(fault);
    // A request with another code passes by the fault and does not use up its count of one. The
    // next matching request fails, and the one after that goes through.
    EXPECT_TRUE(control(disk, kIoctlDiskGetLengthInfo, {}, 8).ok);
    EXPECT_EQ(control(disk, kIoctlStorageMediaRemoval, {0}).error, kErrorGenFailure);
    EXPECT_TRUE(control(disk, kIoctlStorageMediaRemoval, {0}).ok);
    // One entry means that the delay was applied to the failing call only.
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0].count(), 250);

    // This fault names a drive but no control code, so opening "two" fails while "one" is
    // untouched. It lasts until the faults are cleared.
    Fault opens;
    opens.call = "open";
    opens.drive = "two";
    opens.error = kErrorSharingViolation;
    machine.addFault(opens);
    uint32_t error = 0;
    EXPECT_EQ(machine.open(diskPath("two"), kMaximumAllowed, 7, Caller{getuid(), 1}, error), 0u);
    EXPECT_EQ(error, kErrorSharingViolation);
    EXPECT_NE(open(diskPath("one")), 0u);
    machine.clearFaults();
    EXPECT_NE(open(diskPath("two")), 0u);
}

TEST_F(MachineTest, HandlesOfAnUnpluggedDriveFailAndItsLockEndsWithTheHandle)
{
    uint64_t volume = open(volumePath("two", 0));
    ASSERT_TRUE(control(volume, kFsctlLockVolume).ok);
    // The volume is closed while still locked. If the lock outlived its handle, the open below
    // would be refused.
    machine.close(volume);
    uint64_t again = open(volumePath("two", 0));
    ASSERT_NE(again, 0u);
    std::string error;
    ASSERT_TRUE(machine.unplug("two", error));
    EXPECT_EQ(control(again, kIoctlStorageGetDeviceNumber, {}, 12).error, kErrorDeviceNotConnected);
    ASSERT_TRUE(machine.plug("two", error));
    // A handle belongs to one attachment of the drive, so the old one stays dead after the drive
    // returns and the path has to be opened again.
    EXPECT_EQ(control(again, kIoctlStorageGetDeviceNumber, {}, 12).error, kErrorDeviceNotConnected);
}

TEST_F(MachineTest, ButtonIsHeldForTheHoldTimeOfAPress)
{
    auto now = std::chrono::steady_clock::now();
    // The clock captures the local time by reference, so moving that variable forward moves the
    // machine's time and nothing has to sleep.
    Machine clocked(smallMachine(), nsh::paths::machineDirectory(), [&] { return now; });
    std::string error;
    ASSERT_TRUE(clocked.start(error));
    EXPECT_FALSE(clocked.press("one", 1, error)); // no button
    ASSERT_TRUE(clocked.press("two", 1.5, error));
    EXPECT_TRUE(clocked.isButtonHeld("two"));
    // At 1.4 s the press of 1.5 s still holds the button; the next step brings the time to 1.6 s
    // and it is released.
    now += std::chrono::milliseconds(1400);
    EXPECT_TRUE(clocked.isButtonHeld("two"));
    now += std::chrono::milliseconds(200);
    EXPECT_FALSE(clocked.isButtonHeld("two"));
    // Index 2 is "two", as the status lists the drives in the order of the description.
    EXPECT_EQ(clocked.status()["drives"][2]["button"]["presses"], 1);
}

TEST_F(MachineTest, LabelsAndMediaLastAcrossARestart)
{
    uint32_t error = 0;
    // The letter is given here as "e:" and read back below as "E:\", so both spellings have to
    // reach the same volume.
    ASSERT_TRUE(machine.setVolumeLabel(L"e:", "RENAMED", Caller{getuid(), 1}, error));
    // The first machine is still alive when the second starts on the same directory. The new label
    // must therefore have been written when it was set, not when the machine ended, and it must
    // win over the "TWO" in the description.
    Machine restarted(smallMachine(), nsh::paths::machineDirectory());
    std::string why;
    ASSERT_TRUE(restarted.start(why)) << why;
    VolumeInfo info;
    ASSERT_TRUE(restarted.volumeInformation(L"E:\\", info, error));
    EXPECT_EQ(info.label, "RENAMED");
    EXPECT_TRUE(std::filesystem::is_directory(info.folder));
    EXPECT_EQ(info.folder.parent_path().parent_path().parent_path(), nsh::paths::machineDirectory());
}

TEST_F(MachineTest, UnreadableDriveStateStopsTheStartAndIsKept)
{
    // The fixture's machine has already started in this directory, so its state folder is there to
    // be written into.
    auto file = nsh::paths::machineDirectory() / "drive-state" / "one.json";
    { std::ofstream(file) << "{not json"; }
    Machine broken(smallMachine(), nsh::paths::machineDirectory());
    std::string error;
    EXPECT_FALSE(broken.start(error));
    EXPECT_NE(error.find("one.json"), std::string::npos);
    // A failed start must leave the damaged file exactly as it was. Replacing it with a fresh
    // state would lose whatever could still be recovered from it.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{not json");
}

// A direct SCSI pass-through header (64-bit layout) carrying a 12-byte command block.
std::vector<uint8_t> passThroughHeader(const std::vector<uint8_t>& cdb, uint8_t dataIn, uint32_t length)
{
    // The sense buffer follows the header after four bytes of padding. With a 56-byte header it
    // starts at offset 60, the value stored below, and its 32 bytes end at 92, inside the 96 bytes
    // the callers allow for the reply.
    std::vector<uint8_t> header(spt::kHeaderSize + 4 + 32, 0);
    putU16(header, spt::kLength, spt::kHeaderSize);
    // The length comes from the vector, so the shorter vendor command of the k7 test fits this
    // helper too. The command field holds at most 16 bytes, which a caller must not exceed.
    putU8(header, spt::kCdbLength, static_cast<uint8_t>(cdb.size()));
    // On the way in this is the room for sense data; in the reply the same field gives the length
    // that was filled.
    putU8(header, spt::kSenseInfoLength, 32);
    putU8(header, spt::kDataIn, dataIn);
    putU32(header, spt::kDataTransferLength, length);
    putU32(header, spt::kTimeOutValue, 2);
    putU32(header, spt::kSenseInfoOffset, 60);
    putBytes(header, spt::kCdb, cdb.data(), cdb.size());
    return header;
}

TEST_F(MachineTest, PlainDiskAnswersIdentifyAndAbortsVendorLogSectors)
{
    uint64_t disk = open(diskPath("one"));
    std::vector<uint8_t> identify = {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xA0, 0xEC, 0, 0};
    ControlReply reply = machine.control(disk, kIoctlScsiPassThroughDirect, passThroughHeader(identify, 1, 512), 96, {}, 512);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(getU8(reply.out, spt::kScsiStatus), 0);
    ASSERT_EQ(reply.data.size(), 512u);
    std::string model;
    // The model fills words 27 to 46, bytes 54 to 93, with the two characters of each word
    // swapped. Taking the second byte before the first restores the text.
    for (int i = 27 * 2; i < 47 * 2; i += 2) {
        model += static_cast<char>(reply.data[i + 1]);
        model += static_cast<char>(reply.data[i]);
    }
    // Vendor and product are joined by a space, and only those nine characters are compared
    // because the field is 40 long.
    EXPECT_EQ(model.substr(0, 9), "Nemro One");

    // SMART READ LOG of the vendor sector: a plain disk aborts it, the request itself succeeds.
    std::vector<uint8_t> readLog = {0xA1, 0x08, 0x0E, 0xD5, 1, 0, 0x4F, 0xC2, 0xA0, 0xB0, 0, 0};
    reply = machine.control(disk, kIoctlScsiPassThroughDirect, passThroughHeader(readLog, 1, 512), 96, {}, 512);
    ASSERT_TRUE(reply.ok);
    // The outcome is reported on two levels: the request is ok because it reached the disk, while
    // the SCSI status and the sense data tell that the command failed. A caller that looked only
    // at the first would miss it.
    EXPECT_EQ(getU8(reply.out, spt::kScsiStatus), 2);
    EXPECT_GT(getU8(reply.out, spt::kSenseInfoLength), 0);
    // The sense data starts at 60, as set in the header, and its byte 2 holds the sense key.
    EXPECT_EQ(getU8(reply.out, 60 + 2), 0x0B);

    // A write whose data did not come along, and a header of another size, are refused.
    std::vector<uint8_t> writeLog = {0xA1, 0x0A, 0x06, 0xD6, 1, 0, 0x4F, 0xC2, 0xA0, 0xB0, 0, 0};
    // The header announces 512 bytes but none are supplied, so the request is refused before any
    // command status exists.
    EXPECT_EQ(machine.control(disk, kIoctlScsiPassThroughDirect, passThroughHeader(writeLog, 0, 512), 96, {}, 0).error,
              kErrorInvalidParameter);
    auto bad = passThroughHeader(identify, 1, 512);
    putU16(bad, spt::kLength, 44);
    EXPECT_EQ(machine.control(disk, kIoctlScsiPassThroughDirect, bad, 96, {}, 512).error, kErrorInvalidParameter);
    // A timed-out transfer fails the request.
    Fault timeout;
    // No drive is named, so the fault applies by call and code. The request it fails is the same
    // identify that succeeded at the top of the test.
    timeout.call = "control";
    timeout.code = kIoctlScsiPassThroughDirect;
    timeout.error = kErrorSemTimeout;
    machine.addFault(timeout);
    EXPECT_EQ(machine.control(disk, kIoctlScsiPassThroughDirect, passThroughHeader(identify, 1, 512), 96, {}, 512).error,
              kErrorSemTimeout);
}

// The default machine's eSATA k7 drive has the bridge chip in front of the k7 model: a vendor
// command (E4h, data in) through the SCSI pass-through comes back as the chip's answer block with
// the k7's identification, while the disk's own IDENTIFY still names the drive.
TEST(MachineK7Test, TheDefaultK7DriveAnswersThroughItsBridgeChip)
{
    nsh::test::TempRoot root;
    Machine machine(nsh::test::loadMachine(nsh::test::defaultMachineFile()), nsh::paths::machineDirectory());
    std::string error;
    ASSERT_TRUE(machine.start(error)) << error;
    std::string path;
    json status = machine.status();
    for (const auto& d : status["drives"])
        if (d["name"] == "k7")
            path = d["diskPath"];
    // The path stays empty if the machine file has no drive called "k7" and is caught here, before
    // it is used to open anything.
    ASSERT_FALSE(path.empty());
    uint32_t code = 0;
    uint64_t disk = machine.open(std::wstring(path.begin(), path.end()), kMaximumAllowed, 7, Caller{getuid(), getpid()}, code);
    ASSERT_NE(disk, 0u) << code;

    std::vector<uint8_t> vendor = {0xE4, 0, 0x08, 0x20, 0, 0, 0, 0, 0, 0};
    ControlReply reply = machine.control(disk, kIoctlScsiPassThroughDirect, passThroughHeader(vendor, 1, 512), 96, {}, 512);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(getU8(reply.out, spt::kScsiStatus), 0);
    ASSERT_EQ(reply.data.size(), 512u);
    // The first eight bytes mark the block as the chip's own answer, so the test can tell it from
    // data of the disk.
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.begin() + 8), "eSATA-AA");
    EXPECT_EQ(reply.data[10], 0x08); // the class answered
    EXPECT_EQ(reply.data[11], 0x00); // status OK

    std::vector<uint8_t> identify = {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xA0, 0xEC, 0, 0};
    reply = machine.control(disk, kIoctlScsiPassThroughDirect, passThroughHeader(identify, 1, 512), 96, {}, 512);
    ASSERT_TRUE(reply.ok);
    ASSERT_EQ(reply.data.size(), 512u);
    std::string model;
    for (int i = 27 * 2; i < 47 * 2; i += 2) {
        model += static_cast<char>(reply.data[i + 1]);
        model += static_cast<char>(reply.data[i]);
    }
    // The text is searched for anywhere in the model, since the field may carry a vendor name
    // before it and padding after it.
    EXPECT_NE(model.find("k7 Enterprise"), std::string::npos) << model;
    machine.close(disk);
}

} // namespace

namespace {

// Removable, CD-ROM and network drive types: what GetDriveType says of each letter, and which
// device each brings.
TEST(MachineDriveTypeTest, RemovableCdRomAndNetworkVolumesHaveTheirDriveTypes)
{
    nsh::test::TempRoot root;
    MachineDescription m;
    std::string error;
    ASSERT_TRUE(parseMachine(json::parse(R"({"drives": [
        {"name": "sys", "bus": "internal", "system": true, "product": "DISK",
         "media": {"length": "100 GiB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "stick", "vendorId": "1234", "productId": "0001", "serial": "STICK1", "driveType": "removable",
         "media": {"length": "8 GiB", "partitions": [{"fileSystem": "FAT32", "label": "STICK"}]}},
        {"name": "dvd", "bus": "internal", "product": "DVD-ROM", "driveType": "cdrom",
         "media": {"length": "4 GiB", "partitions": [{"fileSystem": "UDF", "label": "MOVIE"}]}},
        {"name": "share", "bus": "internal", "driveType": "network",
         "media": {"length": "1 TiB", "partitions": [{"fileSystem": "NTFS", "label": "Public", "letter": "Z"}]}},
        {"name": "late", "vendorId": "3A5C", "productId": "1040", "serial": "LATE1",
         "media": {"length": "1 GiB", "partitions": [{"fileSystem": "NTFS"}]}}
      ]})"),
                             m, error))
        << error;
    Machine machine(m, nsh::paths::machineDirectory());
    ASSERT_TRUE(machine.start(error)) << error;
    std::string letters;
    uint32_t code = 0;
    ASSERT_TRUE(machine.logicalDrives(letters, code));
    // "sys" gets C, then the stick, the DVD and "late" take D, E and F in the order they are
    // described. The share asks for Z by name and does not use up a letter in between.
    EXPECT_EQ(letters, "CDEFZ");
    struct Case {
        const wchar_t* root;
        DriveType type;
    };
    // Q belongs to no drive and has to be reported as having no root directory, not as an error.
    const Case cases[] = {{L"C:\\", DriveType::Fixed}, {L"D:\\", DriveType::Removable}, {L"E:\\", DriveType::CdRom},
                          {L"Z:\\", DriveType::Remote}, {L"F:\\", DriveType::Fixed}, {L"Q:\\", DriveType::NoRootDirectory}};
    for (const auto& c : cases)
        EXPECT_EQ(machine.driveType(c.root), static_cast<uint32_t>(c.type)) << std::wstring(c.root).size();
    VolumeInfo info;
    ASSERT_TRUE(machine.volumeInformation(L"Z:\\", info, code));
    EXPECT_EQ(info.label, "Public");

    // The CD-ROM is in its own class and numbering: the disks keep theirs; the share brings no
    // device at all.
    std::vector<std::pair<std::wstring, std::wstring>> list;
    ASSERT_TRUE(machine.interfaces(kCdRomInterfaceClass, list, code));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second.rfind(L"SCSI\\CDROM&", 0), 0u);
    ASSERT_TRUE(machine.interfaces(kDiskInterfaceClass, list, code));
    // The three disks are "sys", "stick" and "late". The list held one CD-ROM before this call, so
    // it is replaced and not added to.
    EXPECT_EQ(list.size(), 3u);
    ASSERT_TRUE(machine.interfaces(kVolumeInterfaceClass, list, code));
    // The volume class lists the same three drives: the DVD and the share have letters but do not
    // appear here.
    EXPECT_EQ(list.size(), 3u);
    json status = machine.status();
    for (const auto& d : status["drives"]) {
        if (d["name"] == "late") {
            // "late" is disk 2, directly after "sys" and "stick", although the DVD was described
            // before it. The DVD counts in its own series and opens below as CdRom0.
            EXPECT_EQ(d["diskNumber"], 2);
        }
    }
    EXPECT_NE(machine.open(L"\\\\.\\CdRom0", kMaximumAllowed, 7, Caller{getuid(), 1}, code), 0u);
    // A share has no device to remove, yet unplugging it must work like any other drive and take
    // its letter Z away.
    EXPECT_TRUE(machine.unplug("share", error)) << error;
    ASSERT_TRUE(machine.logicalDrives(letters, code));
    EXPECT_EQ(letters, "CDEF");
}

} // namespace
