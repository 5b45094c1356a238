// The eSATA k7 drive as the machine builds it from the model table: the bridge chip hears the
// exchange blocks and hands the k7's commands to the drive, while the disk's own requests are
// answered as a plain disk that keeps its sectors.
#include "simulator/firmware/DriveFirmware.h"
#include "simulator/firmware/EsataK7Firmware.h"
#include "simulator/firmware/K7Drive.h"
#include "service/comms/K7VendorScsiChannel.h"
#include "service/comms/NemroOperations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace nsh::simulator;

// A host whose button is never held and whose clock stands still at the epoch, so no test depends
// on real time. It also plays the machine's state file: a change callback replaces saved with the
// complete current state.
class QuietHost : public FirmwareHost {
public:
    bool buttonHeld() const override { return false; }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::time_point{}; }
    // As the machine does: the lasting state is read back at once.
    void firmwareStateChanged() override
    {
        // SetUp sets the pointer only after makeFirmware has returned, so a change reported during
        // construction is ignored. A second drive built on this host would still save the
        // fixture's drive, because the pointer stays on that one.
        if (firmware != nullptr)
            saved = firmware->saveState();
    }
    const DriveFirmware* firmware = nullptr;
    nlohmann::json saved;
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
        // The cast checks that the table built the eSATA type and gives access to chip(). If it
        // fails, the assertion ends SetUp while made still owns the object, which is then freed.
        firmware = dynamic_cast<EsataK7Firmware*>(made.get());
        ASSERT_NE(firmware, nullptr);
        host.firmware = firmware;
        // Moving the unique_ptr hands over ownership without moving the object, so the raw
        // pointers taken above stay valid.
        owned = std::move(made);
    }

    // Declared before owned so that it is destroyed after it: the drive was given this host by
    // reference and may call it for as long as it lives.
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
    // A word is two bytes, so word 27 starts at byte 54 and word 46 ends at byte 93. The text "k7"
    // lies there as '7', 'k', which is why the byte at i + 1 is taken first.
    for (size_t i = 54; i < 94; i += 2) {
        model.push_back(static_cast<char>(answer.dataIn[i + 1]));
        model.push_back(static_cast<char>(answer.dataIn[i]));
    }
    // A search and not a comparison, because the field has 40 characters and the product name only
    // 13; the rest may be padding or other text.
    EXPECT_NE(model.find("k7 Enterprise"), std::string::npos) << model;
}

TEST_F(EsataK7Model, SectorsAreKept)
{
    BlockRequest write{BlockOperation::Write, 4096, 512, std::vector<uint8_t>(512, 0x5A)};
    EXPECT_EQ(firmware->blockRequest(write).error, 0u);
    // The read request carries an empty data vector, so the 0x5A pattern can only come from what
    // the drive kept.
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
    // The answer block opens with the eight signature characters; byte 10 repeats the command
    // class and byte 11 holds the status.
    EXPECT_EQ(std::string(answer.dataIn.begin(), answer.dataIn.begin() + 8), "eSATA-AA");
    EXPECT_EQ(answer.dataIn[10], K7Drive::kClassDeviceInformation);
    EXPECT_EQ(answer.dataIn[11], K7Drive::kStatusOk);
    // The chip's request log proves the path: the command went through the bridge exactly once and
    // was not answered by the plain disk side.
    ASSERT_EQ(firmware->chip().requests().size(), 1u);
    EXPECT_EQ(firmware->chip().requests()[0].cmd, K7Drive::kClassDeviceInformation);
}

// The firmware's vendor SCSI command as a comms channel, so that the service's operations reach it.
std::unique_ptr<k7test::K7VendorScsiChannel> channelTo(DriveFirmware& firmware)
{
    return std::make_unique<k7test::K7VendorScsiChannel>([&firmware](k7test::VendorTransfer& transfer) {
        ScsiRequest request;
        request.cdb.assign(transfer.cdb.begin(), transfer.cdb.end());
        request.direction = transfer.dataIn ? TransferDirection::In : TransferDirection::Out;
        // The one buffer serves both directions. For data in, only its size counts, as the length
        // asked for; for data out, its bytes are the payload.
        if (transfer.dataIn)
            request.dataInLength = uint32_t(transfer.data.size());
        else
            request.dataOut = transfer.data;
        ScsiResult result = firmware.scsiCommand(request);
        transfer.scsiStatus = result.scsiStatus;
        transfer.sense = result.sense;
        if (transfer.dataIn)
            transfer.data = result.dataIn;
        // Only the outcome decides whether the exchange was carried. A SCSI status or sense goes
        // back in the transfer for the channel to judge.
        return result.outcome == Outcome::Done;
    });
}

const char* kOtherKey = "00112233445566778899AABBCCDDEEFF";

calsemi::CipherKey keyOf(const std::string& text)
{
    K7Block bytes;
    EXPECT_TRUE(parseK7CipherKey(text, bytes));
    return calsemi::CipherKey::fromBytes(bytes);
}

TEST_F(EsataK7Model, TheMachineFilesKeyAndCapabilitiesReachTheDrive)
{
    identity.cipherKey = kOtherKey;
    K7CapabilitiesDescription record;
    record.flags = 0x07;
    record.raidModeSelected = 11;
    identity.k7Capabilities = record;
    // The fixture's drive was built before the key and the record were set, so a second one is
    // built from the changed identity.
    std::unique_ptr<DriveFirmware> made = makeFirmware("k7", identity, host);
    ASSERT_NE(made, nullptr);
    auto channel = channelTo(*made);

    // Passwords protected under the drive's key open; under the default key they do not.
    calsemi::setCipherKey(keyOf(kOtherKey));
    // User number 0 with an empty password is how the first administrator is added while no user
    // exists. The drive gives it number 1, which the password checks below use.
    NemroOperationAuthAddUser admin(0, "", true, "Admin", "right");
    ASSERT_TRUE(sendProtected(*channel, admin));
    NemroOperationAuthCheckPassword check(1, "right");
    EXPECT_TRUE(sendProtected(*channel, check));
    calsemi::setCipherKey(calsemi::defaultCipherKey());
    NemroOperationAuthCheckPassword underDefault(1, "right");
    EXPECT_FALSE(sendProtected(*channel, underDefault));

    // The record holds over the one a saved state carries.
    nlohmann::json saved = made->saveState();
    // The saved values are made to differ from the record, 3 against 7 and 0 against 11, so the
    // answers show which source was used.
    saved["capabilities"]["flags"] = 3;
    saved["capabilities"]["raidModeSelected"] = 0;
    made->loadState(saved);
    NemroOperationGetCapabilities bits;
    ASSERT_TRUE(channel->sendOperation(bits));
    EXPECT_EQ(bits.capabilityBits(), 7u);
    NemroOperationGetRAIDMode raid;
    ASSERT_TRUE(channel->sendOperation(raid));
    EXPECT_EQ(raid.capabilities().raidModeSelected, 11u);
    EXPECT_EQ(raid.capabilities().raid0Size, identity.length / 512); // the whole disk by default
}

TEST_F(EsataK7Model, FaultHooksOfTheChipAndTheDriveAreArmedByName)
{
    auto channel = channelTo(*firmware);
    // When the exchange is not carried there is no answer to look at, so the status in those rows
    // is only a filler.
    struct Case {
        const char* hook;
        bool carried;     // the exchange still comes back
        uint8_t status;   // the status it answers with
    } cases[] = {
        {"chip-busy", true, 0x0A},           {"chip-redo-9", true, 0x09},       {"chip-redo-C", true, 0x0C},
        {"chip-bad-signature", false, 0},    {"chip-transfer-error", false, 0}, {"status-8", true, 0x08},
        {"status", true, 0x01},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(firmware->armFault(c.hook, 1)) << c.hook;
        NemroOperationIdentify identify;
        EXPECT_EQ(channel->sendOperation(identify), c.carried) << c.hook;
        if (c.carried) {
            // Here the status is at index 1 of the operation's answer, while in the raw block of
            // the vendor command it is at byte 11. Even 0x09 arrives as it is, since this channel
            // does not repeat the command.
            EXPECT_EQ(identify.answer()[1], c.status) << c.hook;
        }
        NemroOperationIdentify again;
        ASSERT_TRUE(channel->sendOperation(again)) << c.hook;
        EXPECT_TRUE(again.isValid()) << c.hook; // used up after one command
    }
    EXPECT_FALSE(firmware->armFault("chip-on-fire", 1));

    // A count of -1 keeps a fault armed until it is cleared. One fault sits in the chip and one in
    // the drive, so clearFaults has to reach both.
    ASSERT_TRUE(firmware->armFault("chip-busy", -1));
    ASSERT_TRUE(firmware->armFault("status-9", -1));
    firmware->clearFaults();
    NemroOperationIdentify cleared;
    ASSERT_TRUE(channel->sendOperation(cleared));
    EXPECT_TRUE(cleared.isValid());
}

TEST_F(EsataK7Model, StatusShowsNameLockStateAndUsersButNoPassword)
{
    auto channel = channelTo(*firmware);
    calsemi::setCipherKey(calsemi::defaultCipherKey());
    NemroOperationAuthAddUser admin(0, "", true, "Admin", "admin-secret");
    ASSERT_TRUE(sendProtected(*channel, admin));
    std::array<uint8_t, 64> name{};
    // The six characters are copied without a terminator; the zero-filled rest of the 64 bytes
    // ends the name.
    std::memcpy(name.data(), "Office", 6);
    NemroOperationSetDeviceName rename(name);
    ASSERT_TRUE(channel->sendOperation(rename) && rename.isValid());
    uint32_t state = 0;
    // The administrator who sets a drive up stays authenticated, so without this step the lock
    // state would not be "locked".
    ASSERT_TRUE(channel->deauthenticate(state));

    nlohmann::json shown = firmware->describe();
    EXPECT_EQ(shown["name"], "Office");
    EXPECT_EQ(shown["lockState"], "locked");
    ASSERT_EQ(shown["users"].size(), 1u);
    EXPECT_EQ(shown["users"][0]["number"], 1);
    EXPECT_EQ(shown["users"][0]["name"], "Admin");
    EXPECT_EQ(shown["users"][0]["type"], "administrator");
    EXPECT_TRUE(shown.contains("chip"));
    EXPECT_EQ(shown.dump().find("secret"), std::string::npos);
    // Nothing here calls saveState; the user is in saved because the drive reported its change to
    // the host.
    EXPECT_EQ(host.saved["users"].size(), 1u);
    EXPECT_EQ(host.saved.dump().find("secret"), std::string::npos);
}

} // namespace
