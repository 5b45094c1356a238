// The zephyr drive model, bytes in and bytes out: ATACB commands, the button block, the lasting
// power-management state and the fault hooks.
#include "simulator/firmware/ZephyrDrive.h"
#include "simulator/FirmwareTestHost.h"

#include <gtest/gtest.h>

using namespace nsh::simulator;

namespace {

uint16_t word(const std::vector<uint8_t>& data, size_t w)
{
    return static_cast<uint16_t>(data[w * 2] | (data[w * 2 + 1] << 8));
}

struct Zephyr {
    Zephyr() : fw(identity(), host) {}
    static DriveIdentity identity()
    {
        DriveIdentity id;
        id.name = "zephyr";
        id.serial = "0123456789AB";
        id.length = 1ull << 30;
        return id;
    }
    ScsiResult ata(uint8_t command, uint8_t features = 0, uint8_t count = 0, bool data = false)
    {
        ScsiRequest r;
        r.cdb = {0xDF, static_cast<uint8_t>(data ? 0x10 : 0), 0, static_cast<uint8_t>(data ? 2 : 0), 0, features, count,
                 0, 0, 0, 0, command};
        r.direction = data ? TransferDirection::In : TransferDirection::None;
        r.dataInLength = data ? 512 : 0;
        return fw.scsiCommand(r);
    }
    ScsiResult button(uint8_t page = 0xFF)
    {
        ScsiRequest r;
        r.cdb = {0xDF, 0x10, 0x01, 0, 2, 0, 0, 0, page, 0, 0, 0};
        r.direction = TransferDirection::In;
        r.dataInLength = 2;
        return fw.scsiCommand(r);
    }
    nsh::test::FirmwareTestHost host;
    ZephyrDriveFirmware fw;
};

TEST(ZephyrDriveTest, IdentifyShowsThePowerManagementStateThatSetFeaturesAndStandbyChange)
{
    Zephyr z;
    ScsiResult id = z.ata(0xEC, 0, 0, true);
    ASSERT_EQ(id.scsiStatus, 0);
    ASSERT_EQ(id.dataIn.size(), 512u);
    for (size_t w : {82, 83, 85, 86})
        EXPECT_EQ(word(id.dataIn, w) & 8, 8) << w;

    EXPECT_EQ(z.ata(0xE7).scsiStatus, 0);
    EXPECT_EQ(z.ata(0xEF, 0x85, 0).scsiStatus, 0);
    EXPECT_EQ(z.ata(0xE2, 0, 0xF1).scsiStatus, 0);
    id = z.ata(0xEC, 0, 0, true);
    EXPECT_EQ(word(id.dataIn, 86) & 8, 0);
    EXPECT_EQ(word(id.dataIn, 83) & 8, 8);
    EXPECT_EQ(z.ata(0xEF, 0x42, 0).scsiStatus, 2); // a feature the drive does not have

    Zephyr restarted;
    restarted.fw.loadState(z.fw.saveState());
    EXPECT_EQ(word(restarted.ata(0xEC, 0, 0, true).dataIn, 86) & 8, 0);
    nlohmann::json status = restarted.fw.describe();
    EXPECT_EQ(status["standbyTimer"], 0xF1);
    EXPECT_EQ(status["eco"], "off");
    EXPECT_EQ(z.fw.describe()["commands"], nlohmann::json({"EC/00/00", "E7/00/00", "EF/85/00", "E2/00/F1", "EC/00/00", "EF/42/00"}));
}

TEST(ZephyrDriveTest, ButtonBlockLowBitsSayHeldOrReleased)
{
    Zephyr z;
    EXPECT_EQ(z.button().dataIn, (std::vector<uint8_t>{0x06, 0x00}));
    z.host.held = true;
    EXPECT_EQ(z.button().dataIn, (std::vector<uint8_t>{0x07, 0x00}));
    EXPECT_EQ(z.button(0x10).scsiStatus, 2);
    z.fw.armFault("button-odd", 1);
    EXPECT_EQ(z.button().dataIn[0] & 7, 5);
    z.fw.armFault("error", 1);
    EXPECT_EQ(z.button().scsiStatus, 2);
    z.fw.armFault("timeout", 1);
    EXPECT_EQ(z.ata(0xE7).outcome, Outcome::TimedOut);
    EXPECT_EQ(z.ata(0xE7).outcome, Outcome::Done);
    // A block whose direction and length disagree is refused.
    ScsiRequest bad;
    bad.cdb = {0xDF, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEC};
    EXPECT_EQ(z.fw.scsiCommand(bad).scsiStatus, 2);
}

} // namespace
