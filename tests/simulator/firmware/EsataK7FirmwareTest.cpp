// The eSATA k7 drive as the machine builds it from the model table: the bridge chip hears the
// exchange blocks and hands the k7's commands to the drive, while the disk's own requests are
// answered as a plain disk that keeps its sectors.
#include "simulator/firmware/DriveFirmware.h"
#include "simulator/firmware/EsataK7Firmware.h"
#include "simulator/firmware/K7Drive.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace nsh::simulator;

class QuietHost : public FirmwareHost {
public:
    bool buttonHeld() const override { return false; }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::time_point{}; }
    void firmwareStateChanged() override {}
};

class EsataK7Model : public testing::Test {
protected:
    void SetUp() override
    {
        identity.name = "k7";
        identity.bus = Bus::Esata;
        identity.vendor = "Nemro";
        identity.product = "k7 Enterprise";
        identity.serial = "K7E0000001";
        identity.length = 1ull << 30;
        auto made = makeFirmware("k7", identity, host);
        firmware = dynamic_cast<EsataK7Firmware*>(made.get());
        ASSERT_NE(firmware, nullptr);
        owned = std::move(made);
    }

    QuietHost host;
    DriveIdentity identity;
    std::unique_ptr<DriveFirmware> owned;
    EsataK7Firmware* firmware = nullptr;
};

TEST_F(EsataK7Model, TheModelTableKnowsIt)
{
    EXPECT_TRUE(isKnownFirmware("k7"));
    EXPECT_EQ(firmware->describe()["model"], "k7");
}

TEST_F(EsataK7Model, IdentifyDeviceNamesTheDrive)
{
    AtaRequest request;
    request.taskFile.command = 0xEC;
    request.direction = TransferDirection::In;
    request.dataInLength = 512;
    AtaResult answer = firmware->ataCommand(request);
    ASSERT_FALSE(answer.failed());
    ASSERT_EQ(answer.dataIn.size(), 512u);
    // Words 27..46 hold the model text with each word's bytes swapped.
    std::string model;
    for (size_t i = 54; i < 94; i += 2) {
        model.push_back(static_cast<char>(answer.dataIn[i + 1]));
        model.push_back(static_cast<char>(answer.dataIn[i]));
    }
    EXPECT_NE(model.find("k7 Enterprise"), std::string::npos) << model;
}

TEST_F(EsataK7Model, SectorsAreKept)
{
    BlockRequest write{BlockOperation::Write, 4096, 512, std::vector<uint8_t>(512, 0x5A)};
    EXPECT_EQ(firmware->blockRequest(write).error, 0u);
    BlockResult read = firmware->blockRequest({BlockOperation::Read, 4096, 512, {}});
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.data, std::vector<uint8_t>(512, 0x5A));
}

TEST_F(EsataK7Model, TheVendorCommandReachesTheDriveBehindTheChip)
{
    // Data in: the command in the CDB (class, sub-command, value), the answer block back.
    ScsiRequest request;
    request.cdb = std::vector<uint8_t>(10, 0);
    request.cdb[0] = 0xE4;
    request.cdb[2] = K7Drive::kClassDeviceInformation;
    request.cdb[3] = 0x20;
    request.direction = TransferDirection::In;
    request.dataInLength = 512;
    ScsiResult answer = firmware->scsiCommand(request);
    ASSERT_EQ(answer.dataIn.size(), 512u);
    EXPECT_EQ(std::string(answer.dataIn.begin(), answer.dataIn.begin() + 8), "eSATA-AA");
    EXPECT_EQ(answer.dataIn[10], K7Drive::kClassDeviceInformation);
    EXPECT_EQ(answer.dataIn[11], K7Drive::kStatusOk);
    ASSERT_EQ(firmware->chip().requests().size(), 1u);
    EXPECT_EQ(firmware->chip().requests()[0].cmd, K7Drive::kClassDeviceInformation);
}

} // namespace
