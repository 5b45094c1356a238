// Faults at the bottom of a drive's stack as a program sees them through device access: short and
// corrupted answers, a time-out, a drive removed during its command; and reads and writes at any
// offset.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DeviceHandle.h"
#include "simulator/MachineFile.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace nsh::device;
using nsh::simulator::Fault;
using nsh::simulator::FaultKind;
using nlohmann::json;

namespace {

// Each test builds a simulated machine with one 1 GiB disk, opens that disk by the path the
// simulator reports, and sends reads, writes and IDENTIFY pass-throughs through the device handle.
// Faults are armed by call type just before the call they are meant for, so the order of arming
// and calling matters. The expected values come from the disk itself: it reads as zeros and its
// IDENTIFY data starts with 0x40.
nsh::simulator::MachineDescription oneDisk()
{
    nsh::simulator::MachineDescription m;
    std::string error;
    // ASSERT macros need a function that returns void, and this one runs in the fixture's member
    // initializer, so a bad description throws and the test body never starts.
    if (!nsh::simulator::parseMachine(json::parse(R"({"drives": [
        {"name": "disk", "vendorId": "3A5C", "productId": "1040", "serial": "D1", "vendor": "Nemro", "product": "Disk",
         "media": {"length": "1 GiB", "partitions": [{"fileSystem": "NTFS"}]}}]})"),
                                      m, error))
        throw std::runtime_error(error);
    return m;
}

// A buffered ATA PASS-THROUGH (12) IDENTIFY DEVICE: header, sense at 56, data at 96.
struct Identify {
    uint8_t buffer[96 + 512] = {};
    Identify()
    {
        uint16_t length = spt::kHeaderSize;
        std::memcpy(buffer + spt::kLength, &length, 2);
        buffer[spt::kCdbLength] = 12;
        buffer[spt::kSenseInfoLength] = 32;
        buffer[spt::kDataIn] = spt::kDataInFlag;
        uint32_t transfer = 512, timeout = 2, senseOffset = 60;
        // The data position is an offset from the start of the buffer, not a pointer: 96 + 512
        // ends exactly at the end of the array.
        uint64_t dataOffset = 96;
        std::memcpy(buffer + spt::kDataTransferLength, &transfer, 4);
        std::memcpy(buffer + spt::kTimeOutValue, &timeout, 4);
        std::memcpy(buffer + spt::kDataBuffer, &dataOffset, 8);
        std::memcpy(buffer + spt::kSenseInfoOffset, &senseOffset, 4);
        // 0x0E asks for a transfer from the device, counted in blocks, with the count in byte 4:
        // one block, which matches the 512 bytes set above. Byte 9 holds the ATA command, 0xEC.
        const uint8_t cdb[12] = {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0xA0, 0xEC, 0, 0};
        std::memcpy(buffer + spt::kCdb, cdb, sizeof cdb);
    }
    uint32_t transferred() const
    {
        uint32_t n;
        // The answer reuses the request's length field, so before a call this gives 512 and after
        // it the bytes that really came.
        std::memcpy(&n, buffer + spt::kDataTransferLength, 4);
        return n;
    }
};

class DeviceFaultTest : public ::testing::Test {
protected:
    DeviceFaultTest()
    {
        json status;
        std::string error;
        nsh::simulator::machineStatus(status, error);
        std::string path = status["drives"][0]["diskPath"];
        // Widens character by character, which holds only for an ASCII path.
        diskPath.assign(path.begin(), path.end());
    }

    void inject(const std::string& call, FaultKind kind, uint32_t bytes = 0)
    {
        Fault fault;
        fault.drive = "disk";
        fault.call = call;
        fault.kind = kind;
        fault.bytes = bytes;
        // One call uses the fault up, so a later call of the same type is answered normally unless
        // a test arms another.
        fault.times = 1;
        std::string error;
        ASSERT_TRUE(nsh::simulator::injectFault(fault, error)) << error;
    }

    nsh::test::TempRoot root;
    // Members are built in the order declared and before the constructor's body, which already
    // asks the running machine for its status.
    nsh::test::TestMachine machine{oneDisk()};
    std::wstring diskPath;
};

TEST_F(DeviceFaultTest, ReadsAndWritesGoToAnyOffsetAndTheDriveAnswersForItsEnd)
{
    DeviceHandle disk = DeviceHandle::open(diskPath, kGenericRead | kGenericWrite, 7);
    ASSERT_TRUE(disk.isValid());
    uint8_t sector[512];
    // A filler other than zero, so that the zero found below proves the read filled the buffer.
    std::memset(sector, 0xEE, sizeof sector);
    uint32_t done = 0, error = 0;
    ASSERT_TRUE(disk.read(1u << 20, sector, sizeof sector, &done, &error));
    EXPECT_EQ(done, 512u);
    EXPECT_EQ(sector[0], 0);
    ASSERT_TRUE(disk.write(4096, sector, sizeof sector, &done, &error));
    EXPECT_EQ(done, 512u);
    // Beyond the end the request reaches the drive, and a plain disk refuses it as a disk does.
    EXPECT_FALSE(disk.read(1ull << 30, sector, sizeof sector, &done, &error));
    // 1ull << 30 is the media's whole length, so the request starts at the first byte past the
    // end.
    EXPECT_EQ(error, kErrorSectorNotFound);
    // Reads need read access, writes write access.
    DeviceHandle query = DeviceHandle::open(diskPath, kFileReadAttributes, 7);
    ASSERT_TRUE(query.isValid());
    EXPECT_FALSE(query.read(0, sector, sizeof sector, &done, &error));
    EXPECT_EQ(error, kErrorAccessDenied);
    // One transfer carries up to 64 KiB.
    std::vector<uint8_t> large(65537);
    ASSERT_TRUE(disk.read(0, large.data(), 65536, &done, &error)) << error;
    EXPECT_EQ(done, 65536u);
    EXPECT_FALSE(disk.read(0, large.data(), 65537, &done, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
}

TEST_F(DeviceFaultTest, EachFaultOfTheBottomReachesTheCallerAsADriverWouldSeeIt)
{
    DeviceHandle disk = DeviceHandle::open(diskPath, kGenericRead | kGenericWrite, 7);
    ASSERT_TRUE(disk.isValid());
    uint8_t sector[512];
    uint32_t done = 0, error = 0;

    // A short transfer still counts as success; only the byte count, 100 of 512, tells the caller.
    inject("read", FaultKind::Short, 100);
    ASSERT_TRUE(disk.read(0, sector, sizeof sector, &done, &error));
    EXPECT_EQ(done, 100u);

    inject("write", FaultKind::Short, 12);
    ASSERT_TRUE(disk.write(0, sector, sizeof sector, &done, &error));
    EXPECT_EQ(done, 12u);

    // For this kind the number is a position, not a length: byte 8 is inverted from 0x00 to 0xFF,
    // byte 7 stays, and the count remains 512.
    inject("read", FaultKind::Corrupt, 8);
    ASSERT_TRUE(disk.read(0, sector, sizeof sector, &done, &error));
    EXPECT_EQ(done, 512u);
    EXPECT_EQ(sector[7], 0x00);
    EXPECT_EQ(sector[8], 0xFF); // a plain disk reads zeros

    Identify shortAnswer;
    inject("control", FaultKind::Short, 40);
    uint32_t returned = 0;
    ASSERT_TRUE(disk.control(kIoctlScsiPassThrough, shortAnswer.buffer, 96, shortAnswer.buffer, sizeof shortAnswer.buffer,
                             &returned, &error));
    EXPECT_EQ(shortAnswer.transferred(), 40u);
    // The returned size includes the 96 bytes ahead of the data, while the length field counts
    // data alone: 136 against 40.
    EXPECT_EQ(returned, 96u + 40u);

    Identify corrupted;
    inject("control", FaultKind::Corrupt, 0);
    ASSERT_TRUE(disk.control(kIoctlScsiPassThrough, corrupted.buffer, 96, corrupted.buffer, sizeof corrupted.buffer, &returned,
                             &error));
    // Position 0 is the first data byte, at 96 in the buffer. Without the cast, ~0x40 would be the
    // int -65 and never equal the byte 0xBF.
    EXPECT_EQ(corrupted.buffer[96], static_cast<uint8_t>(~0x40)); // IDENTIFY word 0, inverted

    Identify late;
    inject("control", FaultKind::Timeout);
    EXPECT_FALSE(disk.control(kIoctlScsiPassThrough, late.buffer, 96, late.buffer, sizeof late.buffer, &returned, &error));
    EXPECT_EQ(error, kErrorSemTimeout);

    // Every fault was for one call: the next ones are whole again.
    Identify whole;
    ASSERT_TRUE(disk.control(kIoctlScsiPassThrough, whole.buffer, 96, whole.buffer, sizeof whole.buffer, &returned, &error));
    EXPECT_EQ(whole.transferred(), 512u);
    EXPECT_EQ(whole.buffer[96], 0x40);
}

TEST_F(DeviceFaultTest, ARemovalDuringACommandEndsItAsAVanishedDevice)
{
    DeviceHandle disk = DeviceHandle::open(diskPath, kGenericRead | kGenericWrite, 7);
    ASSERT_TRUE(disk.isValid());
    // Recording starts before the removal, so its events cannot be missed.
    nsh::test::EventRecorder events;
    inject("control", FaultKind::Remove);
    Identify identify;
    uint32_t returned = 0, error = 0;
    EXPECT_FALSE(disk.control(kIoctlScsiPassThrough, identify.buffer, 96, identify.buffer, sizeof identify.buffer, &returned,
                              &error));
    EXPECT_EQ(error, kErrorDeviceNotConnected);
    // The drive is gone from the machine, with its events, and the handle stays dead.
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.events().back().type, kDeviceRemoveComplete);
    json status;
    std::string why;
    ASSERT_TRUE(nsh::simulator::machineStatus(status, why));
    // An unplugged drive keeps its entry in the status list, so index 0 is still valid.
    EXPECT_EQ(status["drives"][0]["plugged"], false);
    uint8_t sector[512];
    // The fault was armed for a control call and is spent, so this read fails because the drive is
    // gone.
    EXPECT_FALSE(disk.read(0, sector, sizeof sector, &returned, &error));
    EXPECT_EQ(error, kErrorDeviceNotConnected);
}

} // namespace
