// The USB 3.0 bridge model, bytes in and bytes out: the command sector's groups in each family's
// form, the lasting state, and every fault hook.
#include "simulator/firmware/Usb3Bridge.h"
#include "simulator/FirmwareTestHost.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace nsh::simulator;

namespace {

using Sector = std::vector<uint8_t>;

std::vector<uint8_t> cdbOf(bool usb3, bool read)
{
    return {0xA1, static_cast<uint8_t>(read ? 0x08 : 0x0A), static_cast<uint8_t>((usb3 ? 0xC0 : 0) | (read ? 0x0E : 0x06)),
            static_cast<uint8_t>(read ? 0xD5 : 0xD6), 1, 0, 0x4F, 0xC2, static_cast<uint8_t>(usb3 ? 0x4F : 0xA0), 0xB0, 0, 0};
}

Sector request(uint8_t group, uint8_t sub = 0)
{
    Sector s(512, 0);
    std::memcpy(s.data(), "NEMRO000", 8);
    s[8] = 'W';
    s[10] = group;
    s[12] = sub;
    return s;
}

struct Exchange {
    ScsiResult write;
    ScsiResult read;
};

Exchange exchange(DriveFirmware& fw, bool usb3, const Sector& sector)
{
    ScsiRequest w;
    w.cdb = cdbOf(usb3, false);
    w.direction = TransferDirection::Out;
    w.dataOut = sector;
    ScsiRequest r;
    r.cdb = cdbOf(usb3, true);
    r.direction = TransferDirection::In;
    r.dataInLength = 512;
    Exchange e;
    e.write = fw.scsiCommand(w);
    e.read = fw.scsiCommand(r);
    return e;
}

DriveIdentity identity(Bus bus = Bus::Usb)
{
    DriveIdentity id;
    id.name = "combo-button";
    id.bus = bus;
    id.serial = "NM104C000001";
    id.length = 1ull << 30;
    return id;
}

struct Bridge {
    explicit Bridge(const std::string& model, Bus bus = Bus::Usb)
        : fw(model, *Usb3BridgeFirmware::kindOf(model), identity(bus), host), usb3(model == "usb3")
    {
    }
    Sector answer(const Sector& s)
    {
        Exchange e = exchange(fw, usb3, s);
        EXPECT_EQ(e.read.scsiStatus, 0);
        return e.read.dataIn;
    }
    nsh::test::FirmwareTestHost host;
    Usb3BridgeFirmware fw;
    bool usb3;
};

TEST(Usb3BridgeTest, EachKindAnswersItsStatusFlagsInItsOwnFormOnly)
{
    struct Case {
        const char* model;
        bool usb3;
        uint8_t flags;
    } cases[] = {{"usb3", true, 0x30}, {"usb3-combo", false, 0x10}, {"usb3-combo-button", false, 0x52}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Bridge b(c.model);
        Exchange own = exchange(b.fw, c.usb3, request(0x10));
        ASSERT_EQ(own.write.scsiStatus, 0);
        ASSERT_EQ(own.read.dataIn.size(), 512u);
        EXPECT_EQ(std::string(own.read.dataIn.begin(), own.read.dataIn.begin() + 8), "NEMRO000");
        EXPECT_EQ(own.read.dataIn[8], 'R');
        EXPECT_EQ(own.read.dataIn[10], 0x10);
        EXPECT_EQ(own.read.dataIn[11], 0);
        EXPECT_EQ(own.read.dataIn[15], c.flags);
        Exchange other = exchange(b.fw, !c.usb3, request(0x10));
        EXPECT_EQ(other.write.scsiStatus, 2);
        EXPECT_EQ(other.read.scsiStatus, 2);
    }
}

TEST(Usb3BridgeTest, IdentificationNameAndSettingsLastAcrossARestart)
{
    Bridge b("usb3-combo-button");
    Sector id = b.answer(request(0x40));
    EXPECT_EQ((id[16] << 8) | id[17], 0x7E52);
    EXPECT_EQ((id[19] << 8) | id[20], 0x104C);
    EXPECT_EQ(std::string(id.begin() + 21, id.begin() + 29), "4C000001");
    EXPECT_EQ(id[29], 0); // USB, no name stored

    Sector rename = request(0x40, 1);
    rename[15] = 0x80;
    std::memcpy(rename.data() + 16, "SIXTEEN-CHARS-OK", 16);
    EXPECT_EQ(b.answer(rename)[12], 1);
    Sector eco = request(0x61);
    eco[14] = 3;
    eco[15] = 1;
    eco[16] = 0xF1;
    eco[17] = 0xFE;
    b.answer(eco);
    Sector buzzer = request(0x80, 1);
    buzzer[14] = 1;
    buzzer[15] = 0;
    b.answer(buzzer);
    EXPECT_GE(b.host.stateChanges, 3);

    Bridge restarted("usb3-combo-button");
    restarted.fw.loadState(b.fw.saveState());
    id = restarted.answer(request(0x40));
    EXPECT_EQ(id[29], 0x80);
    EXPECT_EQ(std::string(id.begin() + 30, id.begin() + 46), "SIXTEEN-CHARS-OK");
    EXPECT_EQ(id[46], 0);
    EXPECT_EQ(restarted.answer(request(0x60))[15], 0x00); // eco off
    nlohmann::json status = restarted.fw.describe();
    EXPECT_EQ(status["name"], "SIXTEEN-CHARS-OK");
    EXPECT_EQ(status["standbyTimer"], 0xF1);
    EXPECT_EQ(status["eco"], "off");
    EXPECT_EQ(status["buzzer"], "off");
    EXPECT_EQ(status["button"], "released");
}

TEST(Usb3BridgeTest, ButtonStandbyAndAFireWireComboDrive)
{
    Bridge b("usb3-combo-button");
    EXPECT_EQ(b.answer(request(0x20))[16], 0);
    b.host.held = true;
    EXPECT_EQ(b.answer(request(0x20))[16], 1);
    Sector now = request(0x61);
    now[14] = 3;
    now[15] = 0x40;
    b.answer(now);
    EXPECT_EQ(b.fw.describe()["standby"], true);
    EXPECT_EQ(b.answer(request(0x33))[11], 1); // a group the bridge does not know

    Bridge fw("usb3-combo", Bus::FireWire);
    Sector id = fw.answer(request(0x40));
    EXPECT_EQ(id[29] & 7, 1);
    EXPECT_EQ((id[19] << 8) | id[20], 0x104B);
}

TEST(Usb3BridgeTest, FaultHooksSpoilTheAnswerOrTheTransfer)
{
    struct Case {
        const char* fault;
        size_t offset;
        uint8_t value;
    } answerFaults[] = {{"signature", 4, 'X'}, {"lowercase-signature", 0, 'n'}, {"lowercase-direction", 8, 'r'},
                        {"status", 11, 1},     {"reserved", 9, 1},             {"group", 10, 0x11}};
    for (const Case& c : answerFaults) {
        SCOPED_TRACE(c.fault);
        Bridge b("usb3-combo");
        ASSERT_TRUE(b.fw.armFault(c.fault, 1));
        EXPECT_EQ(b.answer(request(0x10))[c.offset], c.value);
        // Used up: the next answer is sound again.
        Sector next = b.answer(request(0x10));
        EXPECT_EQ(std::string(next.begin(), next.begin() + 12), std::string("NEMRO000R\0\x10\0", 12));
    }

    Bridge b("usb3-combo-button");
    EXPECT_FALSE(b.fw.armFault("no-such-hook", 1));
    b.answer(request(0x10)); // an older answer waits in the bridge

    // The drive refuses the log write after the bridge took the sector: the new answer is read.
    b.fw.armFault("write-refused", 1);
    Exchange refused = exchange(b.fw, false, request(0x60));
    EXPECT_EQ(refused.write.scsiStatus, 2);
    EXPECT_EQ(refused.read.dataIn[10], 0x60);

    // The sector is not taken: the read gives the answer before.
    b.fw.armFault("write-fails", 1);
    Exchange stale = exchange(b.fw, false, request(0x20));
    EXPECT_EQ(stale.write.scsiStatus, 2);
    EXPECT_EQ(stale.read.scsiStatus, 0);
    EXPECT_EQ(stale.read.dataIn[10], 0x60);

    b.fw.armFault("read-fails", 1);
    EXPECT_EQ(exchange(b.fw, false, request(0x10)).read.scsiStatus, 2);
    b.fw.armFault("short-read", 1);
    EXPECT_EQ(exchange(b.fw, false, request(0x10)).read.dataIn.size(), 256u);
    b.fw.armFault("timeout", 1);
    EXPECT_EQ(exchange(b.fw, false, request(0x10)).write.outcome, Outcome::TimedOut);

    b.fw.armFault("unterminated-name", 1);
    Sector id = b.answer(request(0x40));
    EXPECT_EQ(id[29] & 0x80, 0x80);
    EXPECT_EQ(std::count(id.begin() + 30, id.begin() + 64, 'Z'), 34);
    b.fw.clearFaults();
    EXPECT_TRUE(b.fw.describe()["faults"].empty());
}

} // namespace
