// The disk state word: the state query, the requests a not-authenticated disk lets through, the
// split verify, mount, the volume list, de-authorisation and the re-lock after a power-down.
#include "DriverFixture.h"

#include <cstring>

namespace nsh::test {
namespace {

// A program's view is the control device; the system's view is the disk's own stack.
struct SystemOpen {
    // Held by reference, so the host must outlive this object. As a local in a test body it is
    // destroyed before TearDown releases the host.
    kernel::Kernel& kernel;
    FILE_OBJECT* file = nullptr;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is only recorded. The file pointer then stays null and the destructor skips the close.
    explicit SystemOpen(kernel::Kernel& k) : kernel(k) { EXPECT_EQ(kernel.createFile(kPdo, FILE_ALL_ACCESS, KernelMode, &file), STATUS_SUCCESS); }
    ~SystemOpen()
    {
        if (file)
            kernel.closeFile(file);
    }
    // Returns just the status and drops the output bytes. A test that needs the contents sends its
    // request through the fixture's control.
    NTSTATUS control(ULONG code, std::vector<uint8_t> input = {}, ULONG output = 512)
    {
        std::vector<uint8_t> out(output, 0);
        return kernel.deviceControl(file, code, input.data(), static_cast<ULONG>(input.size()), out.data(), output, KernelMode).status;
    }
};

// The structure takes 16 bytes: the 64-bit offset, the 32-bit length and four bytes of padding,
// all copied. The verify test uses 15 bytes as the length that is too short.
std::vector<uint8_t> verifyInput(uint64_t offset, uint32_t length)
{
    VERIFY_INFORMATION verify{};
    verify.StartingOffset.QuadPart = static_cast<LONGLONG>(offset);
    verify.Length = length;
    std::vector<uint8_t> bytes(sizeof verify);
    std::memcpy(bytes.data(), &verify, sizeof verify);
    return bytes;
}

TEST_F(DriverFixture, TheStartSetsTheStateFromTheChipsStateQuery)
{
    // Must come before start, because the state query sent during the start fixes the state word.
    // The same change made later, as at the end of this test, no longer alters it.
    drive.m_authenticated = false;
    start("APT");
    uint64_t handle = open();
    EXPECT_EQ(stateWord(handle), TELMU_STATE_UNAUTH);
    Answer state = control(handle, IOCTL_TELMU_DISK_STATE, {}, 16);
    ASSERT_EQ(state.error, 0u);
    ASSERT_EQ(state.bytes.size(), 16u);
    EXPECT_EQ(readU32(state.bytes, 0), TELMU_STATE_UNAUTH);
    EXPECT_EQ(readU32(state.bytes, 4), 0u);
    // Once set, the word stays whatever the chip says.
    drive.m_authenticated = true;
    ASSERT_EQ(control(handle, IOCTL_TELMU_DISK_STATE, {}, 16).error, 0u);
    EXPECT_EQ(stateWord(handle), TELMU_STATE_UNAUTH);
}

// Requests come from the system's side through the disk's own stack. The test tells the two groups
// apart by STATUS_DECRYPTION_FAILED, the status a not-authenticated disk gives to what it holds
// back.
TEST_F(DriverFixture, ANotAuthenticatedDiskLetsOnlyTheListedRequestsThrough)
{
    drive.m_authenticated = false;
    start("APT");
    SystemOpen system(host->kernel());
    const ULONG passing[] = {IOCTL_SCSI_GET_ADDRESS, IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_IS_WRITABLE, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                             IOCTL_DISK_UPDATE_PROPERTIES, IOCTL_DISK_GET_LENGTH_INFO, IOCTL_DISK_MEDIA_REMOVAL, IOCTL_STORAGE_GET_DEVICE_NUMBER,
                             IOCTL_STORAGE_QUERY_PROPERTY};
    for (ULONG code : passing) {
        SCOPED_TRACE(code);
        // One input serves all the codes: 12 zero bytes make up a valid storage property query for
        // the device's standard properties.
        EXPECT_EQ(system.control(code, std::vector<uint8_t>(12, 0)), STATUS_SUCCESS);
    }
    // Only the filter's own refusal is ruled out. An all-zero pass-through block may well fail for
    // other reasons further down.
    EXPECT_NE(system.control(IOCTL_SCSI_PASS_THROUGH, std::vector<uint8_t>(56, 0)), STATUS_DECRYPTION_FAILED);
    const ULONG refused[] = {IOCTL_DISK_GET_PARTITION_INFO_EX, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, IOCTL_DISK_VERIFY, IOCTL_ATA_PASS_THROUGH, SMART_RCV_DRIVE_DATA};
    for (ULONG code : refused) {
        SCOPED_TRACE(code);
        // 64 bytes are enough for the 16-byte verify, the 48-byte ATA and the 32-byte SMART input,
        // so a short buffer cannot be the reason for the refusal.
        EXPECT_EQ(system.control(code, std::vector<uint8_t>(64, 0)), STATUS_DECRYPTION_FAILED);
    }
}

TEST_F(DriverFixture, GeometryIsRefusedWhenTheDiskIsReportedRemovable)
{
    // The parameter replaces the 0x10000000 that start writes to DebugFlags first. 0x30000000
    // keeps that bit and adds 0x20000000, which is all that differs from an ordinary start.
    start("APT", {}, {{L"DebugFlags", 0x30000000}});
    SystemOpen system(host->kernel());
    EXPECT_EQ(system.control(IOCTL_DISK_GET_DRIVE_GEOMETRY), STATUS_ACCESS_DENIED);
    EXPECT_EQ(system.control(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX), STATUS_ACCESS_DENIED);
    EXPECT_EQ(system.control(IOCTL_DISK_GET_LENGTH_INFO), STATUS_SUCCESS);
}

// A split sends the first sector by itself and then the rest, so the lengths still add up: 2047
// bytes at sector 30 become 512 and 1535. Position matters, since 1536 bytes are split at sector
// 20 but not at 600. Length matters too: 2048 bytes at sector 40 stay whole, though shorter and
// longer verifies at sectors 30 and 100 are split.
TEST_F(DriverFixture, VerifiesThatLookLikeKnocksReachTheDiskSplit)
{
    start("APT");
    SystemOpen system(host->kernel());
    struct Case {
        uint64_t sector;
        uint32_t length;
        // Byte offset and length of each verify expected at the disk, in the order of arrival.
        std::vector<std::pair<uint64_t, uint32_t>> seen;
    };
    const Case cases[] = {
        {20, 1536, {{20 * 512, 512}, {21 * 512, 1024}}},
        {600, 1536, {{600 * 512, 1536}}},
        {30, 2047, {{30 * 512, 512}, {31 * 512, 1535}}},
        {100, 259 * 512, {{100 * 512, 512}, {101 * 512, 258 * 512}}},
        {40, 4 * 512, {{40 * 512, 2048}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sector);
        // The disk keeps adding to its record, and the comparison covers the whole list, so each
        // case has to start with an empty one.
        disk->clearVerifies();
        EXPECT_EQ(system.control(IOCTL_DISK_VERIFY, verifyInput(c.sector * 512, c.length), 0), STATUS_SUCCESS);
        EXPECT_EQ(disk->verifies(), c.seen);
    }
    EXPECT_EQ(system.control(IOCTL_DISK_VERIFY, std::vector<uint8_t>(15, 0), 0), STATUS_BUFFER_TOO_SMALL);
    // The first sector failing fails the whole verify.
    chip->faults().transferErrors = 1;
    disk->clearVerifies();
    EXPECT_EQ(system.control(IOCTL_DISK_VERIFY, verifyInput(20 * 512, 1536), 0), STATUS_IO_DEVICE_ERROR);
    // The single entry is the first sector; the remaining 1024 bytes are not sent once it has
    // failed.
    EXPECT_EQ(disk->verifies().size(), 1u);
    // Without memory for the own verify the request fails at once.
    host->kernel().failAllocations(telmuPoolTag('T', 'L', 'M', 'C'), 1);
    EXPECT_EQ(system.control(IOCTL_DISK_VERIFY, verifyInput(20 * 512, 1536), 0), STATUS_INSUFFICIENT_RESOURCES);
    // No block with this tag may be left over, neither from the request that just failed nor from
    // the splits before it.
    EXPECT_EQ(host->kernel().poolBlocks(telmuPoolTag('T', 'L', 'M', 'C')), 0u);
}

TEST_F(DriverFixture, MountGoesThroughMountingToMounted)
{
    start("APT");
    uint64_t handle = open();
    // The start may already have sent this request, so the test compares against a count taken
    // here.
    int updates = disk->switches().updateProperties;
    ASSERT_EQ(control(handle, TELMU_DISK_MOUNT, {}, 0).error, 0u);
    EXPECT_EQ(stateWord(handle), TELMU_STATE_MOUNTED);
    EXPECT_EQ(disk->switches().updateProperties, updates + 1);
    // Update-properties failing: the drive layout is read instead.
    disk->switches().updatePropertiesFails = true;
    // Still succeeds, now by way of the layout. The switch stays on, so the next step has both
    // ways failing.
    ASSERT_EQ(control(handle, TELMU_DISK_MOUNT, {}, 0).error, 0u);
    // Both failing: the mount fails and the word stays at Mounting.
    disk->switches().layoutFails = true;
    EXPECT_NE(control(handle, TELMU_DISK_MOUNT, {}, 0).error, 0u);
    EXPECT_EQ(stateWord(handle), TELMU_STATE_MOUNTING);
    // Without memory for the layout buffer.
    disk->switches().updatePropertiesFails = false;
    disk->switches().layoutFails = false;
    // Both switches are off again, which leaves the allocation as the one thing that can fail. The
    // mount fails even though update-properties would work, so it needs the layout buffer either
    // way.
    host->kernel().failAllocations(telmuPoolTag('T', 'L', 'M', 'M'), 1);
    control(handle, TELMU_DISK_MOUNT, {}, 0);
    EXPECT_EQ(status(handle), STATUS_NO_MEMORY);
}

// Reads little-endian UTF-16 from a byte offset up to a zero character or the end of the list. The
// bytes 45 00 3A 00 00 00 give "E:". An offset past the end gives an empty string, but offset 0
// reads the list's own header, so tests for an absent name compare the offset itself with zero.
std::u16string stringAt(const std::vector<uint8_t>& list, uint32_t offset)
{
    std::u16string text;
    for (size_t i = offset; i + 1 < list.size(); i += 2) {
        char16_t c = static_cast<char16_t>(list[i] | list[i + 1] << 8);
        if (!c)
            break;
        text.push_back(c);
    }
    return text;
}

// The list holds the state word at byte 24, the offset of the disk's name at 28, the number of
// volumes at 32 and the entries from 36 on, 20 bytes each. Entry 1 therefore starts at 56. In an
// entry the offsets of letter, unique name and device name stand at 0, 4 and 8, and a status at
// 16.
TEST_F(DriverFixture, VolumeListNamesTheDiskAndItsVolumes)
{
    // Set before start, which copies the partitions into the disk's configuration; a later change
    // would not reach the disk.
    partitions = {{1, 1 << 20, 16 << 20, 'E', "{11111111-2222-3333-4444-555555555555}"}, {3, 32 << 20, 16 << 20, 0, ""}};
    start("APT");
    uint64_t handle = open();
    Answer list = control(handle, IOCTL_TELMU_DISK_VOLUMES, {}, 4096);
    ASSERT_EQ(list.error, 0u) << std::hex << status(handle);
    ASSERT_EQ(list.bytes.size(), 4096u);
    EXPECT_EQ(readU32(list.bytes, 0), 360u);
    EXPECT_EQ(readU32(list.bytes, 4), 20u);
    EXPECT_EQ(readU32(list.bytes, 24), TELMU_STATE_MOUNTED);
    EXPECT_EQ(stringAt(list.bytes, readU32(list.bytes, 28)), u"\\Device\\Harddisk1");
    ASSERT_EQ(readU32(list.bytes, 32), 2u);
    EXPECT_EQ(stringAt(list.bytes, readU32(list.bytes, 36)), u"E:");
    EXPECT_EQ(stringAt(list.bytes, readU32(list.bytes, 36 + 4)), u"Volume{11111111-2222-3333-4444-555555555555}");
    // The first 22 characters are the fixed part of the device name. The volume number after them
    // is not tested.
    EXPECT_EQ(stringAt(list.bytes, readU32(list.bytes, 36 + 8)).substr(0, 22), u"\\Device\\HarddiskVolume");
    EXPECT_EQ(readU32(list.bytes, 36 + 20), 0u); // partition 3: no letter
    EXPECT_EQ(readU32(list.bytes, 36 + 20 + 4), 0u);
}

TEST_F(DriverFixture, DeauthDismountsTheVolumesAndDeauthorisesTheDrive)
{
    partitions = {{1, 1 << 20, 16 << 20, 'E', "{11111111-2222-3333-4444-555555555555}"}};
    start("APT");
    uint64_t handle = open();
    int updates = disk->switches().updateProperties;
    Answer list = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_EQ(list.error, 0u);
    EXPECT_EQ(readU32(list.bytes, 24), TELMU_STATE_UNAUTH);
    // Entry 0 starts at byte 36, so its status stands at 52; zero is success.
    EXPECT_EQ(readU32(list.bytes, 36 + 16), 0u);
    EXPECT_TRUE(disk->volumeDismounted(1));
    EXPECT_FALSE(drive.authenticated());
    EXPECT_EQ(disk->switches().updateProperties, updates + 1);
    EXPECT_EQ(stateWord(handle), TELMU_STATE_UNAUTH);
}

// The last value in the partition makes its volume refuse the lock. The request itself still
// succeeds: the failure shows in the volume's own status and in the state word, and the drive
// stays authenticated because the sequence ends before its de-authorisation.
TEST_F(DriverFixture, DeauthStopsAtDismountingWhenAVolumeWillNotLock)
{
    partitions = {{1, 1 << 20, 16 << 20, 'E', "{11111111-2222-3333-4444-555555555555}", true}};
    start("APT");
    uint64_t handle = open();
    Answer list = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_EQ(list.error, 0u);
    EXPECT_EQ(readU32(list.bytes, 24), TELMU_STATE_DISMOUNTING);
    EXPECT_EQ(static_cast<NTSTATUS>(readU32(list.bytes, 36 + 16)), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(drive.authenticated());
}

// A volume the driver dismounted comes back when its lock ends, as the file system mounts it at its
// next open, wherever the disk still lets the file system read it: after a lock that another
// volume refused, but not while the disk is de-authorised or owned by the upload's handle.
TEST_F(DriverFixture, ADismountedVolumeIsMountedAgainWhereTheDiskCanBeRead)
{
    struct Case {
        const char* name;
        uint32_t code;
        bool secondRefusesLock;
        uint32_t state;  // the state word the request ends in
        bool dismounted; // both volumes, after the request
    } cases[] = {
        {"a lock refused by the second volume", IOCTL_TELMU_DISK_DEAUTH, true, TELMU_STATE_DISMOUNTING, false},
        {"a lock of both", IOCTL_TELMU_DISK_DEAUTH, false, TELMU_STATE_UNAUTH, true},
        {"an upload", IOCTL_TELMU_DISK_UPLOAD, false, TELMU_STATE_DISMOUNTED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        partitions = {{1, 1 << 20, 16 << 20, 'D', "{11111111-2222-3333-4444-555555555555}"},
                      {2, 17 << 20, 16 << 20, 'E', "{11111111-2222-3333-4444-666666666666}", c.secondRefusesLock}};
        // The drive belongs to the fixture and outlives each round's host. The second round leaves
        // it de-authorised, so without this line the third would start with a locked disk.
        drive.m_authenticated = true;
        start("APT");
        uint64_t handle = open();
        Answer list = control(handle, c.code, {}, 4096);
        ASSERT_EQ(list.error, 0u) << std::hex << status(handle);
        EXPECT_EQ(readU32(list.bytes, 24), c.state);
        // In the first round the first volume was locked and dismounted before the second refused,
        // yet it must be mounted again here.
        EXPECT_EQ(disk->volumeDismounted(1), c.dismounted);
        EXPECT_EQ(disk->volumeDismounted(2), c.dismounted);
        // The driver's mount brings back whatever is still away.
        ASSERT_EQ(control(handle, TELMU_DISK_MOUNT, {}, 0).error, 0u);
        EXPECT_FALSE(disk->volumeDismounted(1));
        EXPECT_FALSE(disk->volumeDismounted(2));
        host->close(handle);
        // Called by hand so that the next round starts with a new host and chip. GoogleTest calls
        // it once more after the test, when resetting the empty pointers does nothing.
        TearDown();
    }
}

// The volume refuses the lock just like the one that stops the sequence above, but it has no
// unique name. Its status is then success and the disk goes on to be de-authorised.
TEST_F(DriverFixture, AVolumeWithoutAUniqueNameThatRefusesAccessCountsAsDismounted)
{
    partitions = {{2, 1 << 20, 16 << 20, 0, "", true}};
    start("APT");
    uint64_t handle = open();
    Answer list = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_EQ(list.error, 0u);
    EXPECT_EQ(readU32(list.bytes, 24), TELMU_STATE_UNAUTH);
    EXPECT_EQ(readU32(list.bytes, 36 + 16), 0u);
}

TEST_F(DriverFixture, DeauthWithoutAVolumeListLeavesTheDiskAsItWas)
{
    // A disk numbered beyond the searched numbers: its volumes cannot be listed.
    start("APT");
    uint64_t first = open();
    ASSERT_EQ(stateWord(first), TELMU_STATE_MOUNTED);
    // Closed before the disk is removed, so no open handle is left on the device that goes away.
    host->close(first);
    // The last filter gone, the driver is unloaded; the new disk loads it again.
    host->removeDisk(kPdo, false);
    // A copy of the usual configuration with only the number changed. The new disk uses the same
    // chip and drive, so the drive is still authenticated.
    auto config = diskConfig({});
    config.diskNumber = 40;
    disk = &host->addDisk(config, *chip);
    // start does this for the first disk; a disk added by the test needs its own flush before its
    // state can be relied on.
    host->kernel().flushWorkItems();
    uint64_t handle = open();
    Answer list = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_EQ(list.error, 0u);
    // The request reports success, but the state word and the drive show that nothing was done.
    EXPECT_EQ(readU32(list.bytes, 24), TELMU_STATE_MOUNTED);
    EXPECT_TRUE(drive.authenticated());
}

TEST_F(DriverFixture, APowerDownRelocksTheDiskAndThePowerUpFindsIt)
{
    start("APT");
    uint64_t handle = open();
    ASSERT_EQ(stateWord(handle), TELMU_STATE_MOUNTED);
    uint32_t restarts = readU32(control(handle, IOCTL_TELMU_DRIVER_COUNTERS, {}, 8).bytes, 4);
    int updates = disk->switches().updateProperties;
    host->kernel().clearTraces();
    EXPECT_EQ(host->setPower(kPdo, PowerDeviceD3), STATUS_SUCCESS);
    // Checked between the two power changes, so it is the power-down that locks the drive and not
    // the power-up.
    EXPECT_FALSE(drive.authenticated());
    EXPECT_EQ(host->setPower(kPdo, PowerDeviceD0), STATUS_SUCCESS);
    // Work queued by the power-up has to finish before the traces, the state word and the counters
    // are read.
    host->kernel().flushWorkItems();
    EXPECT_EQ(tracesContaining("PWR IOCTL_DISK_VERIFY"), 1u);
    EXPECT_EQ(stateWord(handle), TELMU_STATE_UNAUTH);
    EXPECT_EQ(readU32(control(handle, IOCTL_TELMU_DRIVER_COUNTERS, {}, 8).bytes, 4), restarts + 1);
    EXPECT_EQ(disk->switches().updateProperties, updates + 1);
}

} // namespace
} // namespace nsh::test
