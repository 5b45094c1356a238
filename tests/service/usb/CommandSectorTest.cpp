// The command sector and the ATACB block over a fake channel: the exact command blocks and
// pass-through buffers, the answer checks, what a failed, refused or short read does, and the
// bridge flag probes.
#include "service/comms/AtacbCommand.h"
#include "service/comms/CommandSector.h"
#include "service/usb/FakeSectorChannel.h"

#include <gtest/gtest.h>

using usbtest::answerSector;
using usbtest::FakeSectorChannel;
using usbtest::PassThroughReply;
using usbtest::PassThroughRequest;
namespace spt = nsh::device::spt;

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the command sector and ATACB functions through FakeSectorChannel, whose reply callback
// decides the outcome of each pass-through request and whose requests list keeps what was asked. A
// complete exchange is a write followed by a read, so requests[0] is the write and requests[1] the
// read, and the callbacks tell them apart by dataIn. answering() builds the channel most answer
// tests need. u32() copies header bytes with memcpy, which works at any alignment and gives the
// value in the machine's byte order.
uint32_t u32(const Bytes& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A channel whose reads answer ANSWER (the writes succeed).
FakeSectorChannel answering(const Bytes& answer)
{
    FakeSectorChannel channel;
    // The answer is captured by value, because the returned channel outlives the reference passed
    // in.
    channel.reply = [answer](const PassThroughRequest& r) {
        PassThroughReply reply;
        if (r.dataIn)
            reply.data = answer;
        return reply;
    };
    return channel;
}

TEST(CommandSectorTest, CommandBlocksOfBothFormsAreByteExact)
{
    // The flag selects the read. In both forms a read changes byte 1 from 0x0A to 0x08, adds 0x08
    // to byte 2 and turns byte 3 from 0xD6 into 0xD5. The Usb3 form differs from Combo by 0xC0
    // more in byte 2 and by 0x4F instead of 0xA0 in byte 8.
    EXPECT_EQ(commandSectorCdb(CdbForm::Combo, false),
              (std::array<uint8_t, 12>{0xA1, 0x0A, 0x06, 0xD6, 0x01, 0x00, 0x4F, 0xC2, 0xA0, 0xB0, 0x00, 0x00}));
    EXPECT_EQ(commandSectorCdb(CdbForm::Combo, true),
              (std::array<uint8_t, 12>{0xA1, 0x08, 0x0E, 0xD5, 0x01, 0x00, 0x4F, 0xC2, 0xA0, 0xB0, 0x00, 0x00}));
    EXPECT_EQ(commandSectorCdb(CdbForm::Usb3, false),
              (std::array<uint8_t, 12>{0xA1, 0x0A, 0xC6, 0xD6, 0x01, 0x00, 0x4F, 0xC2, 0x4F, 0xB0, 0x00, 0x00}));
    EXPECT_EQ(commandSectorCdb(CdbForm::Usb3, true),
              (std::array<uint8_t, 12>{0xA1, 0x08, 0xCE, 0xD5, 0x01, 0x00, 0x4F, 0xC2, 0x4F, 0xB0, 0x00, 0x00}));
}

TEST(CommandSectorTest, AnExchangeWritesTheRequestThenReadsIntoAZeroedSector)
{
    for (CdbForm form : {CdbForm::Combo, CdbForm::Usb3}) {
        FakeSectorChannel channel = answering(answerSector(0x61));
        CommandSector request = CommandSector::request(CommandGroup::EcoSettings);
        // A payload byte after the 12-byte head, to show below that the caller's settings reach
        // the channel.
        request[14] = 3;
        ASSERT_TRUE(exchangeCommandSector(channel, form, request));
        ASSERT_EQ(channel.requests.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const PassThroughRequest& r = channel.requests[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(r.code, nsh::device::kIoctlScsiPassThroughDirect);
            EXPECT_EQ(r.inSize, 96u);
            EXPECT_EQ(r.outSize, 96u);
            EXPECT_EQ(r.header[spt::kLength], 56);
            EXPECT_EQ(r.header[spt::kCdbLength], 12);
            EXPECT_EQ(r.header[spt::kSenseInfoLength], 32);
            // The loop index doubles as the expected direction: 0 for the write, 1 for the read.
            EXPECT_EQ(r.header[spt::kDataIn], i);
            EXPECT_EQ(r.length, 512u);
            EXPECT_EQ(r.timeOut, 2u);
            // The 32 sense bytes start at 60 and end at 92, inside the 96-byte buffer.
            EXPECT_EQ(u32(r.header, spt::kSenseInfoOffset), 60u);
            EXPECT_EQ(r.header[spt::kCdb + 12], 0);
            auto cdb = commandSectorCdb(form, i == 1);
            EXPECT_EQ(r.cdb, Bytes(cdb.begin(), cdb.end()));
        }
        Bytes written = channel.requests[0].dataOut;
        ASSERT_EQ(written.size(), 512u);
        // The length is given because the text contains zero bytes: eight signature characters,
        // the direction W, a zero, the group 0x61 and a zero status make 12.
        EXPECT_EQ(std::string(written.begin(), written.begin() + 12), std::string("NEMRO000W\0\x61\0", 12));
        EXPECT_EQ(written[14], 3);
        EXPECT_EQ(std::count(written.begin() + 15, written.end(), 0), 512 - 15);
    }
}

TEST(CommandSectorTest, AnswerChecksInTheirOrder)
{
    // Each row changes one byte of an otherwise sound answer for group 0x10. Letter case is
    // ignored in the signature but not in the direction byte, and a W there is refused, so a
    // request sector handed back unchanged does not pass as an answer.
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        bool accepted;
    } cases[] = {
        {"a sound answer", 0, 'N', true},
        {"lower-case signature", 0, 'n', true},
        {"lower-case signature tail", 4, 'o', true},
        {"wrong signature", 5, 'X', false},
        {"lower-case direction", 8, 'r', false},
        {"direction W", 8, 'W', false},
        {"reserved byte 9 set", 9, 1, false},
        {"another group", 10, 0x11, false},
        {"nonzero status", 11, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes answer = answerSector(0x10);
        answer[c.offset] = c.value;
        // A marker outside the checked head, which proves that an accepted result carries the
        // sector that was read.
        answer[15] = 0x52;
        FakeSectorChannel channel = answering(answer);
        std::optional<CommandSector> got = exchangeCommandSector(channel, CdbForm::Combo, CommandSector::request(CommandGroup::Status));
        EXPECT_EQ(got.has_value(), c.accepted);
        if (got) {
            EXPECT_EQ((*got)[15], 0x52);
        }
    }
}

TEST(CommandSectorTest, ReadsThatFailOrComeShortFailEvenWithAValidAnswerInTheBuffer)
{
    // Apart from the row without data, the buffer holds a valid answer, so only the call's result,
    // the SCSI status or the moved byte count can cause the refusal. An empty count stands for a
    // whole transfer, as the accepted last row shows.
    struct Case {
        const char* what;
        PassThroughReply read;
        bool accepted;
    } cases[] = {
        {"the request failed", {false, 0, answerSector(0x20), std::nullopt}, false},
        {"check condition", {true, 2, answerSector(0x20), std::nullopt}, false},
        {"half a sector", {true, 0, answerSector(0x20), 256u}, false},
        {"nothing moved", {true, 0, answerSector(0x20), 0u}, false},
        // The bridge answered nothing into the buffer: a zeroed sector is no answer.
        {"no data", {true, 0, std::nullopt, std::nullopt}, false},
        {"a whole sound sector", {true, 0, answerSector(0x20), std::nullopt}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSectorChannel channel;
        PassThroughReply read = c.read;
        // Writes get the default successful reply, so that only the read decides the outcome.
        channel.reply = [read](const PassThroughRequest& r) { return r.dataIn ? read : PassThroughReply{}; };
        EXPECT_EQ(exchangeCommandSector(channel, CdbForm::Combo, CommandSector::request(CommandGroup::Button)).has_value(),
                  c.accepted);
    }
}

TEST(CommandSectorTest, OnlyAWriteTheBridgeTookIsFollowedByTheRead)
{
    // A write the drive refused (check condition, the whole sector taken) still has its answer;
    // a failed call or a sector not wholly taken leaves an older answer in the bridge.
    struct Case {
        // What counts is whether the sector was taken, not the SCSI status: status 2 with a full
        // transfer goes on to the read, while status 0 with 256 of 512 bytes stops.
        const char* what;
        PassThroughReply write;
        bool exchanged;
    } cases[] = {
        {"taken and refused", {true, 2, {}, std::nullopt}, true},
        {"the call failed", {false, 0, {}, std::nullopt}, false},
        {"nothing taken", {true, 2, {}, 0u}, false},
        {"half taken", {true, 0, {}, 256u}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSectorChannel channel;
        PassThroughReply write = c.write;
        channel.reply = [write](const PassThroughRequest& r) {
            if (!r.dataIn)
                return write;
            PassThroughReply read;
            // The read would always succeed, so a missing result can only come from the write.
            read.data = answerSector(0x80);
            return read;
        };
        EXPECT_EQ(exchangeCommandSector(channel, CdbForm::Combo, CommandSector::request(CommandGroup::Buzzer, 1)).has_value(),
                  c.exchanged);
        // The count shows that the read was never sent, which an empty result alone would not
        // prove.
        EXPECT_EQ(channel.requests.size(), c.exchanged ? 2u : 1u);
    }
}

TEST(CommandSectorTest, SendCommandSectorRefusesANullSectorWithoutAsking)
{
    FakeSectorChannel channel;
    PassThroughBuffer buffer;
    // The null check comes before the channel is used, so no request is recorded.
    EXPECT_FALSE(sendCommandSector(channel, buffer, 512, true, nullptr));
    EXPECT_TRUE(channel.requests.empty());
    CommandSector sector = CommandSector::request(CommandGroup::Status);
    EXPECT_TRUE(sendCommandSector(channel, buffer, 512, false, sector.data()));
    ASSERT_EQ(channel.requests.size(), 1u);
    // No form is passed to this call, and 0xA0 in byte 8 is the Combo value; Usb3 would have 0x4F.
    EXPECT_EQ(channel.requests[0].cdb[8], 0xA0);
    EXPECT_EQ(channel.requests[0].dataOut[8], 'W');
}

TEST(CommandSectorTest, FlagProbesOverTheStatusFlags)
{
    // Adding 0x40 to 0x10 gives 0x50 and moves the match from the probes without a button to the
    // one with it. Adding 0x80 as well gives 0xD0, which matches none, as does 0x00. The 0x02 bit
    // makes no difference: 0x12 behaves like 0x10, and 0x52 like 0x50.
    struct Case {
        uint8_t flags;
        bool v5NoButton, v6NoButton, v6Button;
    } cases[] = {
        {0x10, true, true, false}, {0x12, true, true, false}, {0x50, false, false, true},
        {0xD0, false, false, false}, {0x00, false, false, false}, {0x52, false, false, true},
    };
    for (const Case& c : cases) {
        // Cast so that the trace shows a number and not a character.
        SCOPED_TRACE(static_cast<int>(c.flags));
        Bytes answer = answerSector(0x10);
        answer[15] = c.flags;
        FakeSectorChannel channel = answering(answer);
        EXPECT_EQ(matchesBridgeFlagsV5(channel, false), c.v5NoButton);
        EXPECT_EQ(matchesBridgeFlagsV6(channel, false), c.v6NoButton);
        EXPECT_EQ(matchesBridgeFlagsV6(channel, true), c.v6Button);
        // Each probe makes one exchange of two requests, so index 0 is the write of the V5 probe
        // and index 2 the write of the first V6 probe.
        EXPECT_EQ(channel.requests[0].cdb[2], 0xC6); // V5 asks in the Usb3 form
        EXPECT_EQ(channel.requests[2].cdb[2], 0x06); // V6 in the Combo form
    }
    FakeSectorChannel failing;
    failing.reply = [](const PassThroughRequest&) { return PassThroughReply{false, 0, {}, {}}; };
    // A failed call counts as no match, even when asking for a bridge without a button.
    EXPECT_FALSE(matchesBridgeFlagsV6(failing, false));
}

TEST(CommandSectorTest, TextFieldsEndAtTheirFirstZeroOrTheirLength)
{
    CommandSector sector;
    sector.setText(30, 16, "ABC");
    EXPECT_EQ(sector.text(30, 16), "ABC");
    sector.setText(30, 16, "A name of twenty chars");
    EXPECT_EQ(sector.text(30, 16), "A name of twenty");
    // Byte 46 is the first one after the field (30 + 16); it stays zero, so the longer text was
    // cut and did not spill over.
    EXPECT_EQ(sector[46], 0);
    // Filled past the field's end, so that no zero byte stops the text and only the length of 16
    // can.
    for (size_t i = 30; i < 64; ++i)
        sector[i] = 'Z';
    EXPECT_EQ(sector.text(30, 16), std::string(16, 'Z'));
    sector[511] = 'Q';
    EXPECT_EQ(sector.text(511, 16), "Q"); // cut at the sector's end
    // A start beyond the 512 bytes gives an empty text instead of a read outside the sector.
    EXPECT_EQ(sector.text(600, 16), "");
}

TEST(AtacbCommandTest, BlocksAndTheirSuccessRule)
{
    // The seven values fill bytes 5 to 11 in order, so the command always comes last. The flag for
    // incoming data sets byte 1 to 0x10 and byte 3 to 0x02; both are zero without it.
    EXPECT_EQ(AtacbCommand::block({0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, true),
              (std::array<uint8_t, 12>{0xDF, 0x10, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0xEC}));
    EXPECT_EQ(AtacbCommand::block({ata::kEnableApm, 1, 0, 0, 0, 0, ata::kSetFeatures}, false),
              (std::array<uint8_t, 12>{0xDF, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0, 0, 0, 0, 0xEF}));

    FakeSectorChannel channel;
    uint8_t data[512] = {};
    channel.reply = [](const PassThroughRequest& r) {
        PassThroughReply reply;
        reply.data = Bytes(512, 0xAB);
        // Only the standby command gets status 2, so its failure below comes from the status
        // alone, the call itself having succeeded.
        reply.scsiStatus = r.cdb[11] == ata::kStandby ? 2 : 0;
        return reply;
    };
    EXPECT_TRUE(sendAtacbCommand(channel, {0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, data));
    // The last byte shows that the whole sector was copied back to the caller.
    EXPECT_EQ(data[511], 0xAB);
    EXPECT_FALSE(sendAtacbCommand(channel, {0, 60, 0, 0, 0, 0, ata::kStandby}, nullptr));
    ASSERT_EQ(channel.requests.size(), 2u);
    // Only the 56-byte header goes in, while the full 96 bytes come back; the command sector
    // exchange passes 96 both ways.
    EXPECT_EQ(channel.requests[0].inSize, 56u);
    EXPECT_EQ(channel.requests[0].outSize, 96u);
    EXPECT_EQ(channel.requests[0].timeOut, 5u);
    EXPECT_TRUE(channel.requests[0].dataIn);
    // A null data pointer makes a request that transfers nothing and is not marked as incoming.
    EXPECT_EQ(channel.requests[1].length, 0u);
    EXPECT_FALSE(channel.requests[1].dataIn);
    channel.reply = [](const PassThroughRequest&) { return PassThroughReply{false, 0, {}, {}}; };
    // Without data to check, the failed call is still reported to the caller.
    EXPECT_FALSE(sendAtacbCommand(channel, {0, 0, 0, 0, 0, 0, ata::kFlushCache}, nullptr));
}

} // namespace
