// Control requests: the length and privilege rules, the records, method and set-up, raw sector
// transfers and the disk's ownership.
#include "DriverFixture.h"

#include <cstring>

namespace nsh::test {
namespace {

const kernel::Caller kAdministrator{false, true, false}; // admitted, SeLoadDriverPrivilege not enabled

// One request as sent by an administrator who lacks the privilege: its code, the input bytes, the
// output length in bytes and the status the driver should leave on the handle.
struct PrivilegeCase {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output;
    NTSTATUS status; // for an administrator without the privilege
};

// The disk handle opens without the privilege, so refusals come from the single requests.
// TELMU_METHOD gets 4 input bytes and TELMU_SETUP 8, lengths that succeed in the tests of those
// requests further down, so STATUS_ACCESS_DENIED here comes from the caller and not from a short
// buffer.
TEST_F(DriverFixture, RequestsThatNeedThePrivilegeRefuseACallerWithoutIt)
{
    start("APT");
    uint64_t handle = open(kDiskPath, kAdministrator);
    const PrivilegeCase cases[] = {
        {IOCTL_TELMU_VERSION, {}, 47, STATUS_SUCCESS},
        {IOCTL_TELMU_METHOD, u32(TELMU_METHOD_APT), 0, STATUS_ACCESS_DENIED},
        {IOCTL_TELMU_SETUP, std::vector<uint8_t>(8, 0), 8, STATUS_ACCESS_DENIED},
        {IOCTL_TELMU_DEDUCE, {}, 500, STATUS_ACCESS_DENIED},
        {IOCTL_TELMU_VERIFY, std::vector<uint8_t>(16, 0), 0, STATUS_ACCESS_DENIED},
        {IOCTL_TELMU_COMMAND, {0x10, 0, 0, 0}, 4, STATUS_SUCCESS},
        {IOCTL_TELMU_DISK_INFO, {}, 16, STATUS_SUCCESS},
        {IOCTL_TELMU_DISK_STATE, {}, 16, STATUS_SUCCESS},
        {IOCTL_TELMU_DISK_COUNTS, {}, 128, STATUS_SUCCESS}, // one record: the handle's own filter
        {IOCTL_SCSI_GET_ADDRESS, {}, 8, STATUS_SUCCESS},
        {IOCTL_ATA_PASS_THROUGH, std::vector<uint8_t>(48, 0), 48, STATUS_ACCESS_DENIED},
        {IOCTL_DISK_GET_DRIVE_LAYOUT, {}, 40, STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::hex);
        SCOPED_TRACE(c.code);
        // The caller is passed with the request as well as with the open. status(handle) then
        // reads the result of the latest request on that handle, so it has to follow its own
        // control call directly.
        control(handle, c.code, c.input, c.output, kAdministrator);
        EXPECT_EQ(status(handle), c.status);
    }
    // Listing every device needs the privilege.
    uint64_t plain = open(L"\\\\.\\TELMUDRV", kAdministrator);
    // The same code succeeds in the table for a disk handle. The handle is what differs here: it
    // is opened on the control device, where the request would list more than one device.
    control(plain, IOCTL_TELMU_DISK_COUNTS, {}, 1024, kAdministrator);
    EXPECT_EQ(status(plain), STATUS_ACCESS_DENIED);
}

// Calls host->open directly because the fixture's open expects success. Error 5 is the Win32
// access-denied code: an ordinary user gets it at both names, while the administrator is let in
// even without the privilege enabled.
TEST_F(DriverFixture, OnlyTheSystemAccountAndAdministratorsOpenTheControlDevice)
{
    start();
    uint64_t handle = 0;
    EXPECT_EQ(host->open(kDiskPath, kernel::Caller::user(), 1, &handle), 5u);
    EXPECT_EQ(host->open(L"\\\\.\\TELMUDRV", kernel::Caller::user(), 1, &handle), 5u);
    EXPECT_EQ(host->open(kDiskPath, kAdministrator, 1, &handle), 0u);
}

// Input and output are byte counts. The loop builds a zeroed input of the given size, so the rows
// test lengths and not contents.
struct LengthCase {
    const char* name;
    uint32_t code;
    uint32_t input;
    uint32_t output;
    NTSTATUS status;
};

// Most rows sit one byte below a minimum; version 46 and 47 show both sides of one. The command
// rows also test the upper limit, and the unknown code shows that a request the driver does not
// know gets a different status from a short one.
TEST_F(DriverFixture, LengthsBelowTheMinimumsAreRefused)
{
    start("APT");
    uint64_t handle = open();
    // A command is four header bytes plus payload, so 500 bytes carry 496 and 501 is one too many.
    // The 8/8 row is refused although each length alone is small: input and output both go beyond
    // the four header bytes.
    const LengthCase cases[] = {
        {"version 46", IOCTL_TELMU_VERSION, 0, 46, STATUS_BUFFER_TOO_SMALL},
        {"version 47", IOCTL_TELMU_VERSION, 0, 47, STATUS_SUCCESS},
        {"counts 63", IOCTL_TELMU_DISK_COUNTS, 0, 63, STATUS_BUFFER_TOO_SMALL},
        {"state 15", IOCTL_TELMU_DISK_STATE, 0, 15, STATUS_BUFFER_TOO_SMALL},
        {"info 15", IOCTL_TELMU_DISK_INFO, 0, 15, STATUS_BUFFER_TOO_SMALL},
        {"setup 7", IOCTL_TELMU_SETUP, 7, 8, STATUS_BUFFER_TOO_SMALL},
        {"method 3", IOCTL_TELMU_METHOD, 3, 0, STATUS_BUFFER_TOO_SMALL},
        {"volumes 359", IOCTL_TELMU_DISK_VOLUMES, 0, 359, STATUS_BUFFER_TOO_SMALL},
        {"counters 7", IOCTL_TELMU_DRIVER_COUNTERS, 0, 7, STATUS_BUFFER_TOO_SMALL},
        {"command 3", IOCTL_TELMU_COMMAND, 3, 4, STATUS_BUFFER_TOO_SMALL},
        {"command 500/4", IOCTL_TELMU_COMMAND, 500, 4, STATUS_SUCCESS},
        {"command 501/4", IOCTL_TELMU_COMMAND, 501, 4, STATUS_INVALID_USER_BUFFER},
        {"command 8/8", IOCTL_TELMU_COMMAND, 8, 8, STATUS_INVALID_USER_BUFFER},
        {"unknown code", 0x220100, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"ata 47", IOCTL_ATA_PASS_THROUGH, 47, 48, STATUS_BUFFER_TOO_SMALL},
    };
    // Taken before the loop because the start has already talked to the chip; the check at the end
    // compares against this number and not against zero.
    size_t exchanges = chip->requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input(c.input, 0);
        if (c.code == IOCTL_TELMU_COMMAND && c.input >= 4)
            input[0] = 0x10;
        // For the accepted 500-byte row this sends command 0x10 with index 0, value 0 and 496 zero
        // bytes, the layout DriverFixture::command uses.
        control(handle, c.code, input, c.output);
        EXPECT_EQ(status(handle), c.status);
    }
    // Only the accepted command reached the chip.
    EXPECT_EQ(chip->requests().size(), exchanges + 1);
    // 500 input bytes less the four-byte header. TestDrive keeps the payload of the last command
    // it received, so this also shows that the header was not passed on as data.
    EXPECT_EQ(drive.lastPayload.size(), 496u);
}

// The control device has no disk behind it. Version and driver counters are answered, while the
// two disk requests fail with different statuses: the command as an invalid request, the disk
// information as a device that is off line.
TEST_F(DriverFixture, AHandleWithoutADiskServesOnlyTheDriverRequests)
{
    start();
    uint64_t plain = open(L"\\\\.\\TELMUDRV");
    Answer version = control(plain, IOCTL_TELMU_VERSION, {}, 47);
    ASSERT_EQ(version.error, 0u);
    // The fixed text is 26 characters long. Bytes 26 to 45 are not compared, and byte 46, the last
    // of the 47, must be the terminating zero.
    EXPECT_EQ(std::string(version.bytes.begin(), version.bytes.begin() + 26), "V1.25.0000.0000 (R) Built ");
    EXPECT_EQ(version.bytes[46], 0);
    control(plain, IOCTL_TELMU_COMMAND, {0x10, 0, 0, 0}, 4);
    EXPECT_EQ(status(plain), STATUS_INVALID_DEVICE_REQUEST);
    control(plain, IOCTL_TELMU_DISK_INFO, {}, 16);
    EXPECT_EQ(status(plain), STATUS_DEVICE_OFF_LINE);
    Answer counters = control(plain, IOCTL_TELMU_DRIVER_COUNTERS, {}, 8);
    ASSERT_EQ(counters.error, 0u);
    EXPECT_EQ(readU32(counters.bytes, 0), 1u);
    // Only a lower bound, as this counter goes up with restarts: the power-down test in
    // DiskStateTest.cpp expects it to grow by one.
    EXPECT_GE(readU32(counters.bytes, 4), 1u);
}

// The answer holds the number of records at byte 8 and the records from byte 32 on, 32 bytes
// apart. The control device lists both devices with names; a disk handle gets one record.
TEST_F(DriverFixture, DiskCountsListTheDevicesWithTheirNames)
{
    start();
    uint64_t plain = open(L"\\\\.\\TELMUDRV");
    Answer all = control(plain, IOCTL_TELMU_DISK_COUNTS, {}, 1024);
    ASSERT_EQ(all.error, 0u);
    ASSERT_EQ(readU32(all.bytes, 8), 2u); // the control device and the filter
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        // The name's offset counts from the start of the whole answer, not from its record: record
        // 0 keeps it at byte 32, record 1 at byte 64. Zero means that no name was stored, so it is
        // ruled out before the offset is used as a pointer.
        uint32_t offset = readU32(all.bytes, 32 + i * 32);
        ASSERT_GT(offset, 0u);
        names.emplace_back(reinterpret_cast<const char*>(all.bytes.data() + offset));
    }
    // Searched for instead of compared by index, so the test does not depend on the order in which
    // the driver lists its devices.
    EXPECT_NE(std::find(names.begin(), names.end(), "\\Device\\TELMUDRV"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "\\Device\\0000002c"), names.end());

    uint64_t handle = open();
    // 64 bytes are the least the request accepts: 32 before the records and 32 for one record. The
    // request still succeeds, with a name offset of zero.
    Answer one = control(handle, IOCTL_TELMU_DISK_COUNTS, {}, 64);
    ASSERT_EQ(one.error, 0u);
    EXPECT_EQ(one.bytes.size(), 64u);
    EXPECT_EQ(readU32(one.bytes, 8), 1u);
    EXPECT_EQ(readU32(one.bytes, 32), 0u); // no room for the name
    EXPECT_EQ(readU32(one.bytes, 32 + 16), TELMU_METHOD_BM1);
}

TEST_F(DriverFixture, DiskInfoGivesSizeMethodAndStateWord)
{
    start("BM1");
    uint64_t handle = open();
    Answer info = control(handle, IOCTL_TELMU_DISK_INFO, {}, 16);
    ASSERT_EQ(info.error, 0u);
    // Copied into the record because the answer is a plain byte vector. Other tests read the same
    // 16 bytes by offset, the method at 8 and the state word at 12.
    TelmuDiskInfo record;
    std::memcpy(&record, info.bytes.data(), sizeof record);
    EXPECT_EQ(record.diskSize, diskLength);
    EXPECT_EQ(record.method, TELMU_METHOD_BM1);
    EXPECT_EQ(record.state, TELMU_STATE_MOUNTED); // the start's state query: the drive is authenticated
}

// The filter starts with BM1. The four-byte form changes this handle to APT and leaves the filter
// alone; the eight-byte form then sets the handle to SRW and the filter to SDV. A new handle takes
// the filter's method at its open, which is how the test sees the filter's value.
TEST_F(DriverFixture, MethodSetsTheHandleOrTheFilter)
{
    start("BM1");
    uint64_t handle = open();
    Answer previous = control(handle, IOCTL_TELMU_METHOD, u32(TELMU_METHOD_APT), 4);
    ASSERT_EQ(previous.error, 0u);
    EXPECT_EQ(readU32(previous.bytes, 0), TELMU_METHOD_BM1);
    EXPECT_EQ(readU32(control(handle, IOCTL_TELMU_DISK_INFO, {}, 16).bytes, 8), TELMU_METHOD_APT);
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    // Shows that the new method decides how the command travels to the chip, and not just what the
    // information record reports.
    EXPECT_EQ(chip->requests().back().transport, simulator::EsataTransport::AtaPassThrough);
    // Another handle still has the filter's method.
    uint64_t other = open();
    EXPECT_EQ(readU32(control(other, IOCTL_TELMU_DISK_INFO, {}, 16).bytes, 8), TELMU_METHOD_BM1);

    // The eight-byte form sets the filter's method as well.
    std::vector<uint8_t> both = u32(TELMU_METHOD_SRW);
    auto filter = u32(TELMU_METHOD_SDV);
    both.insert(both.end(), filter.begin(), filter.end());
    // The input holds the handle's new method first and the filter's second, and the answer
    // returns the old values in the same order. Offset 4 still gives BM1 because the earlier
    // four-byte request did not touch the filter.
    Answer previousBoth = control(handle, IOCTL_TELMU_METHOD, both, 8);
    ASSERT_EQ(previousBoth.error, 0u);
    EXPECT_EQ(readU32(previousBoth.bytes, 4), TELMU_METHOD_BM1);
    uint64_t third = open();
    EXPECT_EQ(readU32(control(third, IOCTL_TELMU_DISK_INFO, {}, 16).bytes, 8), TELMU_METHOD_SDV);

    // A tag that names no method is refused and leaves the old one.
    control(handle, IOCTL_TELMU_METHOD, u32(telmuTag('X', 'Y', 'Z')), 0);
    EXPECT_EQ(status(handle), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(readU32(control(handle, IOCTL_TELMU_DISK_INFO, {}, 16).bytes, 8), TELMU_METHOD_SRW);
}

// Input and answer are two 32-bit values, the timeout and then the retry count. The answer gives
// the values in effect: a timeout of 0 comes back as 10, and 100000 retries are cut to
// TELMU_MAX_RETRIES.
TEST_F(DriverFixture, SetupBoundsTheRetryCount)
{
    start("APT");
    uint64_t handle = open();
    std::vector<uint8_t> input = u32(0);
    auto retries = u32(100000);
    input.insert(input.end(), retries.begin(), retries.end());
    Answer answer = control(handle, IOCTL_TELMU_SETUP, input, 8);
    ASSERT_EQ(answer.error, 0u);
    EXPECT_EQ(readU32(answer.bytes, 0), 10u); // TimeoutXFR
    EXPECT_EQ(readU32(answer.bytes, 4), TELMU_MAX_RETRIES);

    // One retry: a single run of the exchange.
    std::vector<uint8_t> one = u32(5);
    auto single = u32(1);
    one.insert(one.end(), single.begin(), single.end());
    ASSERT_EQ(control(handle, IOCTL_TELMU_SETUP, one, 8).error, 0u);
    // Drops the exchanges of the start, so the count at the end covers this one command.
    chip->clearRequests();
    chip->faults().redoStatus = 0x0B;
    chip->faults().redoCount = -1;
    command(handle, 0x10, 0, 1, {}, 500);
    EXPECT_EQ(status(handle), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(chip->requests().size(), 1u);
}

// The mailbox offset is the last sector below 2^28: (2^28 - 1) * 512 = 0x1FFFFFFE00. A write there
// succeeds for the system account, while sector 8 (byte 4096) is refused to the same caller.
TEST_F(DriverFixture, RawSectorsAreRead512BytesAtATimeAndWrittenOnlyAtTheMailbox)
{
    start("BM1");
    uint64_t handle = open();
    std::vector<uint8_t> data;
    EXPECT_NE(host->read(handle, 0, 1024, &data, kernel::Caller::systemAccount()), 0u);
    EXPECT_EQ(status(handle), STATUS_INVALID_BUFFER_SIZE);
    uint32_t written = 0;
    EXPECT_NE(host->write(handle, 4096, std::vector<uint8_t>(512, 1), &written, kernel::Caller::systemAccount()), 0u);
    EXPECT_EQ(status(handle), STATUS_ACCESS_DENIED);
    // The mailbox of a disk below 2^28 sectors.
    EXPECT_EQ(host->write(handle, 0x1FFFFFFE00ull, std::vector<uint8_t>(512, 1), &written, kernel::Caller::systemAccount()), 0u);
    EXPECT_EQ(written, 512u);
    // The same offset and length that have just succeeded, so the refusal comes from the caller,
    // who lacks the privilege.
    EXPECT_NE(host->write(handle, 0x1FFFFFFE00ull, std::vector<uint8_t>(512, 1), &written, kAdministrator), 0u);
    EXPECT_EQ(status(handle), STATUS_ACCESS_DENIED);
    ASSERT_EQ(host->read(handle, 8 * 512, 512, &data, kernel::Caller::systemAccount()), 0u);
    EXPECT_EQ(data.size(), 512u);
    uint64_t plain = open(L"\\\\.\\TELMUDRV");
    EXPECT_NE(host->read(plain, 0, 512, &data, kernel::Caller::systemAccount()), 0u);
    EXPECT_EQ(status(plain), STATUS_ACCESS_DENIED);
}

// Three clients open the disk under the numbers 7, 8 and 9, so that closing client 7 ends the
// owner's handle and leaves the others open.
TEST_F(DriverFixture, UploadOwnsTheDiskUntilTheOwnerGoes)
{
    start("APT");
    uint64_t owner = open(kDiskPath, kernel::Caller::systemAccount(), 7);
    uint64_t other = open(kDiskPath, kernel::Caller::systemAccount(), 8);
    Answer list = control(owner, IOCTL_TELMU_DISK_UPLOAD, {}, 4096);
    ASSERT_EQ(list.error, 0u);
    // The upload answers with the same list as the volume and de-authorisation requests, with the
    // state word at byte 24.
    EXPECT_EQ(readU32(list.bytes, 24), TELMU_STATE_DISMOUNTED);
    // Another handle is refused, a second upload too.
    command(other, 0x10, 0, 1, {}, 500);
    EXPECT_EQ(status(other), STATUS_DEVICE_BUSY);
    uint64_t third = open(kDiskPath, kernel::Caller::systemAccount(), 9);
    control(third, IOCTL_TELMU_DISK_UPLOAD, {}, 4096);
    EXPECT_EQ(status(third), STATUS_DEVICE_BUSY);
    EXPECT_EQ(command(owner, 0x10, 0, 1, {}, 500).error, 0u);

    // Reads from the system above the filter see zeros; writes are refused.
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(host->kernel().createFile(kPdo, FILE_ALL_ACCESS, KernelMode, &file), STATUS_SUCCESS);
    // Filled with 0xEE first, so zeros after the read must have been written by it and cannot be
    // left over from the buffer's set-up.
    std::vector<uint8_t> sector(512, 0xEE);
    EXPECT_EQ(host->kernel().read(file, sector.data(), 512, 0, KernelMode).status, STATUS_SUCCESS);
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(host->kernel().write(file, sector.data(), 512, 0, KernelMode).status, STATUS_DEVICE_BUSY);
    host->kernel().closeFile(file);

    // The owner's client dies: its handle closes and the disk is free again.
    host->closeClient(7);
    // The command refused earlier on this same handle now goes through, without a new open or any
    // request to release the disk.
    EXPECT_EQ(command(other, 0x10, 0, 1, {}, 500).error, 0u);
}

TEST_F(DriverFixture, ScsiAddressAndForwardedRequests)
{
    start("APT");
    uint64_t handle = open();
    Answer address = control(handle, IOCTL_SCSI_GET_ADDRESS, {}, 8);
    ASSERT_EQ(address.error, 0u);
    // A SCSI_ADDRESS: its length 8 as a little-endian 32-bit value, then port 1, path 0, target 3
    // and unit 0. These are the values diskConfig puts into config.address.
    EXPECT_EQ(address.bytes, (std::vector<uint8_t>{8, 0, 0, 0, 1, 0, 3, 0}));
    Answer layout = control(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 192);
    EXPECT_EQ(layout.error, 0u);
    // SMART identify goes through the miniport, under the disk lock.
    std::vector<uint8_t> identify(32, 0);
    // The input starts with a four-byte buffer size followed by the drive registers, and the
    // command register is the seventh of these: byte 4 + 6 = 10. 0xEC is the ATA command IDENTIFY
    // DEVICE.
    identify[4 + 6] = 0xEC;
    Answer smart = control(handle, SMART_RCV_DRIVE_DATA, identify, 528);
    ASSERT_EQ(smart.error, 0u) << std::hex << status(handle);
    // 16 bytes of buffer size and driver status, followed by the 512 bytes of identify data.
    EXPECT_EQ(smart.bytes.size(), 528u);
}

} // namespace
} // namespace nsh::test
