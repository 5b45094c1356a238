// The exchange with the bridge chip from a program: a round trip through each access method, the
// chip's retry statuses, time-outs on the virtual clock and the answer sizes.
#include "DriverFixture.h"

namespace nsh::test {
namespace {

using simulator::EsataTransport;

// Each row ties a method name, as start() writes it for the disk, to what the chip must then see:
// the transport the request came over and the two-character code in its block.
struct MethodCase {
    const char* method;
    EsataTransport transport;
    const char* code; // method code in the request block ("__" for a read without a block)
};

class MethodRoundTrip : public DriverFixture, public ::testing::WithParamInterface<MethodCase> {};

// The same two exchanges run once for each row of the table below: one that sends a payload, then
// one that asks for a payload.
TEST_P(MethodRoundTrip, SendsAPayloadAndReadsAnAnswerThroughTheChip)
{
    const MethodCase& c = GetParam();
    start(c.method);
    uint64_t handle = open();

    // A command with payload answers its four bytes.
    Answer sent = command(handle, 0x10, 0x22, 0, {1, 2, 3, 4, 5}, 4);
    ASSERT_EQ(sent.error, 0u) << std::hex << status(handle);
    ASSERT_EQ(sent.bytes.size(), 4u);
    EXPECT_EQ(sent.bytes[0], 0x10);
    EXPECT_EQ(sent.bytes[1], 0);
    EXPECT_EQ(drive.lastPayload, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The chip keeps a record of the requests it has seen, so back() is the one that belongs to
    // the command just sent.
    auto seen = chip->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().transport, c.transport) << simulator::transportName(seen.back().transport);
    EXPECT_EQ(std::string(seen.back().methodCode.begin(), seen.back().methodCode.end()), c.code);
    EXPECT_EQ(seen.back().cmd, 0x10);
    EXPECT_EQ(seen.back().idx, 0x22);
    EXPECT_EQ(seen.back().payload, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    // A command that asks for a payload gets it after its four bytes.
    Answer asked = command(handle, 0x10, 0x23, 3, {}, 500);
    ASSERT_EQ(asked.error, 0u) << std::hex << status(handle);
    // val is 3, so the drive answers 3 x 4 = 12 payload bytes, and the four leading bytes bring
    // the answer to 16. Those four carry cmd, a zero, idx and val in that order.
    ASSERT_EQ(asked.bytes.size(), 16u);
    EXPECT_EQ(asked.bytes[2], 0x23);
    EXPECT_EQ(asked.bytes[3], 3);
    // The expected bytes follow i * 7 + 1, so they run 1, 8, 15 up to 78 at i = 11; a shifted or
    // repeated byte would show.
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(asked.bytes[4 + i], static_cast<uint8_t>(i * 7 + 1));
    host->close(handle);
}

// IPT and SDV share both transport and code, while FPT and UPT share the transport and are told
// apart by the code alone. The method also serves as the test name's suffix, so it must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Methods, MethodRoundTrip,
                         ::testing::Values(MethodCase{"BM1", EsataTransport::Mailbox, "28"}, MethodCase{"APT", EsataTransport::AtaPassThrough, "AP"},
                                           MethodCase{"IPT", EsataTransport::VerifyBytes, "SV"}, MethodCase{"SDV", EsataTransport::VerifyBytes, "SV"},
                                           MethodCase{"SRW", EsataTransport::SmartMiniport, "SW"}, MethodCase{"FPT", EsataTransport::VendorScsi, "FP"},
                                           MethodCase{"UPT", EsataTransport::VendorScsi, "UP"}),
                         [](const auto& info) { return std::string(info.param.method); });

TEST_F(DriverFixture, OffMethodRefusesTheExchange)
{
    start("OFF");
    uint64_t handle = open();
    EXPECT_NE(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    EXPECT_EQ(status(handle), STATUS_INVALID_DEVICE_STATE);
    // The empty record shows that the refusal came before anything was sent to the chip.
    EXPECT_TRUE(chip->requests().empty());
}

TEST_F(DriverFixture, WithoutTheKnockTheChipDoesNotListen)
{
    // A controller that lets no verify through: the knock never arms the chip.
    simulator::kernelhost::ControllerPolicy controller;
    controller.verify = false;
    start("APT", controller);
    uint64_t handle = open();
    EXPECT_NE(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    EXPECT_EQ(status(handle), STATUS_DEVICE_DATA_ERROR);
    EXPECT_FALSE(chip->armed());
}

TEST_F(DriverFixture, BusyAnswersAreReadAgainAfterAKnock)
{
    start("APT");
    uint64_t handle = open();
    // Cleared after start and open, so that the count below covers this command alone.
    host->kernel().clearTraces();
    chip->faults().busy = 2;
    Answer answer = command(handle, 0x10, 0, 2, {}, 500);
    ASSERT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.bytes.size(), 12u);
    EXPECT_EQ(tracesContaining("RES IOCTL_DISK_VERIFY"), 2u);
    // Two busy answers cost two knocks and two more reads, but the drive runs the command once:
    // only the answer is fetched again. A redo status, in the next test, repeats the command
    // itself.
    EXPECT_EQ(drive.commands, 1);
}

TEST_F(DriverFixture, RedoStatusesRunTheWholeExchangeAtMostFourTimes)
{
    // Each status gets a freshly started host, so the loop calls TearDown itself. GoogleTest calls
    // it once more after the body, so it must stand being run twice.
    for (uint8_t sts : {0x08, 0x09, 0x0B, 0x0C}) {
        SCOPED_TRACE(sts);
        start("APT");
        uint64_t handle = open();
        chip->clearRequests();
        // The drive is a fixture member and outlives the host, so its count would otherwise carry
        // over from the previous status.
        drive.commands = 0;
        chip->faults().redoStatus = sts;
        // With -1 the fault does not run out, so only the driver's own limit of four ends the
        // exchange.
        chip->faults().redoCount = -1;
        Answer answer = command(handle, 0x10, 0, 2, {}, 500);
        EXPECT_NE(answer.error, 0u);
        EXPECT_EQ(status(handle), STATUS_DEVICE_PROTOCOL_ERROR);
        EXPECT_EQ(chip->requests().size(), 4u);
        EXPECT_EQ(drive.commands, 4);
        host->close(handle);
        TearDown();
    }
}

TEST_F(DriverFixture, ARedoFollowedByAnAnswerSucceeds)
{
    start("SRW");
    uint64_t handle = open();
    chip->clearRequests();
    chip->faults().redoStatus = 0x0B;
    chip->faults().redoCount = 2;
    host->kernel().clearTraces();
    ASSERT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    // Two redone exchanges and the one that succeeds make three requests, with one knock for each
    // repeat.
    EXPECT_EQ(chip->requests().size(), 3u);
    EXPECT_EQ(tracesContaining("CNF IOCTL_DISK_VERIFY"), 2u);
}

TEST_F(DriverFixture, ARequestThatNeverCompletesTimesOutOnTheVirtualClock)
{
    start("APT");
    uint64_t handle = open();
    host->kernel().clearTraces();
    int64_t before = host->kernel().now();
    int invalidations = host->kernel().invalidations();
    // Far more than the tries and knocks can use up, so no request gets through by the count
    // running out.
    disk->switches().hangRequests = 1 << 20;
    Answer answer = command(handle, 0x10, 0, 1, {1}, 4);
    EXPECT_NE(answer.error, 0u);
    EXPECT_EQ(status(handle), STATUS_IO_TIMEOUT);
    // Ten tries 0.5 s apart, each held for the 10 s time-out (knocks before the fourth to tenth
    // try are held as well).
    int64_t elapsed = host->kernel().now() - before;
    // The clock counts 100 ns units: ten time-outs of 10 s and nine gaps of 0.5 s are 104.5 s, or
    // 1,045,000,000 units. It is a lower bound because the held knocks add time of their own.
    EXPECT_GE(elapsed, (10 * 10 + 9 * 0.5) * 10000000);
    EXPECT_EQ(tracesContaining("REQ IOCTL_DISK_VERIFY"), 7u);
    EXPECT_GT(host->kernel().invalidations(), invalidations);
    EXPECT_GE(disk->switches().cancelled.load(), 10);
    disk->switches().hangRequests = 0;
    // Cancelled requests must also be freed; one left alive here would be a leak.
    EXPECT_EQ(host->kernel().liveIrps(), 0u);
}

TEST_F(DriverFixture, TransferErrorsAreRetriedHalfASecondApart)
{
    start("APT");
    uint64_t handle = open();
    chip->faults().transferErrors = 3;
    int64_t before = host->kernel().now();
    ASSERT_EQ(command(handle, 0x10, 0, 0, {7}, 4).error, 0u);
    // Three failures cost three waits of 5,000,000 units, 1.5 s in all, and the fourth try
    // succeeds. The match can be exact because the clock is virtual.
    EXPECT_EQ(host->kernel().now() - before, 3 * 5000000);
    EXPECT_EQ(drive.lastPayload, std::vector<uint8_t>{7});
}

TEST_F(DriverFixture, AnswerPayloadsFitUpTo496Bytes)
{
    start("APT");
    uint64_t handle = open();
    drive.answerLength = 496;
    Answer full = command(handle, 0x10, 0, 0, {}, 500);
    ASSERT_EQ(full.error, 0u);
    // 496 payload bytes and the four leading ones fill the 500-byte buffer exactly.
    EXPECT_EQ(full.bytes.size(), 500u);
    // One byte too small a buffer.
    EXPECT_NE(command(handle, 0x10, 0, 0, {}, 499).error, 0u);
    EXPECT_EQ(status(handle), STATUS_BUFFER_TOO_SMALL);
    // An answer that claims 497 bytes is a bad answer every time.
    chip->faults().oversizeAnswer = -1;
    EXPECT_NE(command(handle, 0x10, 0, 0, {}, 500).error, 0u);
    EXPECT_EQ(status(handle), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(DriverFixture, BadSignaturesAreReadAgain)
{
    start("BM1");
    uint64_t handle = open();
    // A single bad signature is absorbed by another read; with -1 below every read is bad and the
    // command ends in a data error.
    chip->faults().badSignature = 1;
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    chip->faults().badSignature = -1;
    EXPECT_NE(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    EXPECT_EQ(status(handle), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(DriverFixture, CompactAnswersOfSdvHoldAtMost111Bytes)
{
    start("SDV");
    uint64_t handle = open();
    // Makes the drive ignore the room it is given, so that the 112-byte answer below really
    // exceeds the limit instead of being held to it.
    drive.overrun = true;
    drive.answerLength = 111;
    Answer fits = command(handle, 0x10, 0, 0, {}, 500);
    ASSERT_EQ(fits.error, 0u);
    // 111 payload bytes and the four leading ones.
    EXPECT_EQ(fits.bytes.size(), 115u);
    drive.answerLength = 112;
    EXPECT_NE(command(handle, 0x10, 0, 0, {}, 500).error, 0u);
    EXPECT_EQ(status(handle), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(DriverFixture, VendorCommandsWithoutSenseDataAreBadAnswers)
{
    start("FPT");
    uint64_t handle = open();
    chip->faults().noSense = 1;
    // The answer step reads again with a data-in command, which the chip answers.
    Answer answer = command(handle, 0x10, 0, 0, {9, 9}, 4);
    ASSERT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.bytes[0], 0x10);
}

TEST_F(DriverFixture, AVendorCommandTheBridgeFailedIsSentAgainNotTakenForTheChipsAnswer)
{
    start("FPT");
    uint64_t handle = open();
    // Check condition with a hardware error: the sense data's information bytes are zeros.
    chip->faults().transferErrors = 1;
    int64_t before = host->kernel().now();
    Answer answer = command(handle, 0x10, 0, 0, {7}, 4);
    ASSERT_EQ(answer.error, 0u);
    // Had the zeros in the sense data been taken for the answer, this byte would be 0 instead of
    // the command.
    EXPECT_EQ(answer.bytes[0], 0x10);
    EXPECT_EQ(drive.lastPayload, std::vector<uint8_t>{7});
    EXPECT_EQ(host->kernel().now() - before, 5000000);
    chip->faults().transferErrors = -1;
    EXPECT_NE(command(handle, 0x10, 0, 0, {8}, 4).error, 0u);
    // A lasting transfer failure is reported as an I/O error, distinct from the data error that
    // bad answers give.
    EXPECT_EQ(status(handle), STATUS_IO_DEVICE_ERROR);
}

TEST_F(DriverFixture, PayloadsNeverReachTheTrace)
{
    start("APT");
    uint64_t handle = open();
    // The payload spells the very text searched for in the traces, and the command must succeed
    // first so that the payload has gone the whole way.
    ASSERT_EQ(command(handle, 0x10, 0, 0, {'s', 'e', 'c', 'r', 'e', 't'}, 4).error, 0u);
    EXPECT_EQ(tracesContaining("secret"), 0u);
}

} // namespace
} // namespace nsh::test
