// The transports to a drive's firmware as a program uses them through device access: SCSI
// pass-through with status and sense, ATA and IDE pass-through, the SMART requests and the
// miniport's SRB_IO_CONTROL, each let through only by a controller that has it.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DeviceHandle.h"
#include "simulator/MachineFile.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace nsh::device;
using nlohmann::json;

namespace {

nsh::simulator::MachineDescription twoPorts()
{
    nsh::simulator::MachineDescription m;
    std::string error;
    if (!nsh::simulator::parseMachine(json::parse(R"({"drives": [
        {"name": "full", "bus": "esata", "vendor": "Nemro", "product": "Full",
         "media": {"length": "1 GiB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "bare", "bus": "esata", "vendor": "Nemro", "product": "Bare", "transports": ["sector"],
         "media": {"length": "1 GiB", "partitions": [{"fileSystem": "NTFS"}]}}]})"),
                                      m, error))
        throw std::runtime_error(error);
    return m;
}

template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T value)
{
    std::memcpy(b.data() + at, &value, sizeof value);
}

template <typename T>
T get(const std::vector<uint8_t>& b, size_t at)
{
    T value{};
    std::memcpy(&value, b.data() + at, sizeof value);
    return value;
}

class DeviceTransportTest : public ::testing::Test {
protected:
    DeviceHandle open(const std::string& name)
    {
        json status;
        std::string error;
        nsh::simulator::machineStatus(status, error);
        for (const auto& d : status["drives"])
            if (d["name"] == name) {
                std::string path = d["diskPath"];
                return DeviceHandle::open(std::wstring(path.begin(), path.end()), kGenericRead | kGenericWrite, 7);
            }
        return DeviceHandle();
    }

    // Sends in, with out of outSize bytes; gives the answer's bytes (returned long) or nothing.
    bool call(const DeviceHandle& disk, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
              std::vector<uint8_t>& out, uint32_t& error)
    {
        out.assign(outSize, 0);
        uint32_t returned = 0;
        bool ok = disk.control(code, in.data(), static_cast<uint32_t>(in.size()), out.data(), outSize, &returned, &error);
        out.resize(returned);
        return ok;
    }

    nsh::test::TempRoot root;
    nsh::test::TestMachine machine{twoPorts()};
};

// A buffered SCSI pass-through of a command block; sense room 32 at 56, data at 96.
std::vector<uint8_t> scsiRequest(const std::vector<uint8_t>& cdb, uint32_t dataIn)
{
    std::vector<uint8_t> in(96, 0);
    put<uint16_t>(in, spt::kLength, spt::kHeaderSize);
    in[spt::kCdbLength] = static_cast<uint8_t>(cdb.size());
    in[spt::kSenseInfoLength] = 32;
    in[spt::kDataIn] = dataIn ? spt::kDataInFlag : spt::kDataOut;
    put<uint32_t>(in, spt::kDataTransferLength, dataIn);
    put<uint32_t>(in, spt::kTimeOutValue, 2);
    put<uint64_t>(in, spt::kDataBuffer, 96);
    put<uint32_t>(in, spt::kSenseInfoOffset, 56);
    std::memcpy(in.data() + spt::kCdb, cdb.data(), cdb.size());
    return in;
}

TEST_F(DeviceTransportTest, ScsiStatusSenseAndDataCrossToTheProgram)
{
    DeviceHandle disk = open("full");
    ASSERT_TRUE(disk.isValid());
    std::vector<uint8_t> out;
    uint32_t error = 0;
    // INQUIRY: good status and the drive's product text.
    ASSERT_TRUE(call(disk, kIoctlScsiPassThrough, scsiRequest({0x12, 0, 0, 0, 36, 0}, 36), 96 + 36, out, error));
    EXPECT_EQ(out[spt::kScsiStatus], 0);
    EXPECT_EQ(std::string(out.begin() + 96 + 16, out.begin() + 96 + 20), "Full");
    // An arbitrary block the drive does not know: CHECK CONDITION with ILLEGAL REQUEST sense.
    ASSERT_TRUE(call(disk, kIoctlScsiPassThrough, scsiRequest({0xC7, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0), 96, out, error));
    EXPECT_EQ(out[spt::kScsiStatus], 2);
    ASSERT_GT(out[spt::kSenseInfoLength], 13);
    EXPECT_EQ(out[56 + 2] & 0x0F, 0x05);
    EXPECT_EQ(out[56 + 12], 0x20);
}

TEST_F(DeviceTransportTest, AtaIdeAndSmartRequestsReachTheDrive)
{
    DeviceHandle disk = open("full");
    ASSERT_TRUE(disk.isValid());
    std::vector<uint8_t> out;
    uint32_t error = 0;

    // ATA_PASS_THROUGH_EX, buffered, IDENTIFY DEVICE with its data at 48.
    std::vector<uint8_t> ata(48, 0);
    put<uint16_t>(ata, apt::kLength, apt::kHeaderSize);
    put<uint16_t>(ata, apt::kAtaFlags, apt::kFlagDataIn);
    put<uint32_t>(ata, apt::kDataTransferLength, 512);
    put<uint32_t>(ata, apt::kTimeOutValue, 2);
    put<uint64_t>(ata, apt::kDataBuffer, 48);
    ata[apt::kCurrentTaskFile + 6] = 0xEC;
    ASSERT_TRUE(call(disk, kIoctlAtaPassThrough, ata, 48 + 512, out, error)) << error;
    EXPECT_EQ(out[apt::kCurrentTaskFile + 6], 0x50); // status: ready
    EXPECT_EQ(out[48], 0x40);

    // IDE pass-through: IDEREGS, DataBufferSize, then room for the data.
    std::vector<uint8_t> ide(12, 0);
    ide[6] = 0xEC;
    put<uint32_t>(ide, 8, 512);
    ASSERT_TRUE(call(disk, kIoctlIdePassThrough, ide, 12 + 512, out, error)) << error;
    ASSERT_EQ(out.size(), 12u + 512u);
    EXPECT_EQ(out[12], 0x40);

    ASSERT_TRUE(call(disk, kSmartGetVersion, {}, 24, out, error));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(get<uint32_t>(out, 4) & 0x05, 0x05u);

    // SMART_RCV_DRIVE_DATA with IDENTIFY, then a SMART READ LOG the plain disk aborts: the
    // request succeeds and the driver status carries the drive's error.
    std::vector<uint8_t> smart(32, 0);
    put<uint32_t>(smart, 0, 512);
    smart[4 + 6] = 0xEC;
    ASSERT_TRUE(call(disk, kSmartRcvDriveData, smart, 16 + 512, out, error)) << error;
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[16], 0x40);
    smart[4 + 0] = 0xD5;
    smart[4 + 3] = 0x4F;
    smart[4 + 4] = 0xC2;
    smart[4 + 6] = 0xB0;
    ASSERT_TRUE(call(disk, kSmartRcvDriveData, smart, 16 + 512, out, error)) << error;
    EXPECT_EQ(out[4], 1);
    EXPECT_EQ(out[5], 0x04);

    // The miniport's own request: a plain disk's miniport knows none; a header of another size
    // is refused.
    std::vector<uint8_t> srb(28 + 8, 0);
    put<uint32_t>(srb, 0, 28);
    std::memcpy(srb.data() + 4, "NEMROSIG", 8);
    put<uint32_t>(srb, 16, 0x1001);
    put<uint32_t>(srb, 24, 8);
    EXPECT_FALSE(call(disk, kIoctlScsiMiniport, srb, 36, out, error));
    EXPECT_EQ(error, kErrorInvalidFunction);
    put<uint32_t>(srb, 0, 24);
    EXPECT_FALSE(call(disk, kIoctlScsiMiniport, srb, 36, out, error));
    EXPECT_EQ(error, kErrorInvalidParameter);
}

TEST_F(DeviceTransportTest, AControllerLetsThroughOnlyTheTransportsItHas)
{
    DeviceHandle disk = open("bare");
    ASSERT_TRUE(disk.isValid());
    std::vector<uint8_t> out;
    uint32_t error = 0;
    EXPECT_FALSE(call(disk, kIoctlScsiPassThrough, scsiRequest({0x12, 0, 0, 0, 36, 0}, 36), 96 + 36, out, error));
    EXPECT_EQ(error, kErrorInvalidFunction);
    EXPECT_FALSE(call(disk, kSmartGetVersion, {}, 24, out, error));
    EXPECT_EQ(error, kErrorInvalidFunction);
    uint8_t sector[512];
    uint32_t read = 0;
    EXPECT_TRUE(disk.read(0, sector, sizeof sector, &read, &error));
    EXPECT_EQ(read, 512u);
}

} // namespace
