// The k7 operation set through the real filter driver: TELMUDRV loaded by the kernel host over an
// eSATA disk whose bridge chip model has the k7 drive model behind it. Requests go as the service
// sends them (the per-disk path, IOCTL_TELMU_COMMAND and the disk requests).
#include "remotecommsdriver/source/inc/TelmuIoctl.h"
#include "service/comms/CommsCapableDevice.h"
#include "service/comms/K7Loopback.h"
#include "service/comms/NemroOperations.h"
#include "platform/registry/RegistryKey.h"
#include "simulator/firmware/EsataBridgeChip.h"
#include "simulator/firmware/K7Drive.h"
#include "simulator/kernel/KernelHost.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nsh::simulator::kernelhost::EsataDiskConfig;
using nsh::simulator::kernelhost::HostOptions;
using nsh::simulator::kernelhost::KernelHost;

// kDiskPath repeats this device name after its TELMUDRV prefix, so the two have to change together
// or the open in control() no longer names the disk that SetUp adds.
const std::u16string kPdo = u"\\Device\\0000002c";
const std::wstring kDiskPath = L"\\\\.\\TELMUDRV\\Device\\0000002c";
// SetUp writes the disk's settings under this key and puts the same key in the disk's config,
// which ties the two together.
const std::wstring kInstanceKey = L"System\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_Nemro&Prod_k7\\1";
// 64 << 20 is 67,108,864 bytes, or 131,072 sectors of 512. The drive identity, the chip and the
// disk config all take this length.
constexpr uint64_t kLength = 64ull << 20;

// The service's side of the driver, on the kernel host instead of the machine's socket: the same
// requests with the same buffers, each on a handle opened for it.
class HostComms : public calsemi::CommsCapableDevice {
public:
    explicit HostComms(KernelHost& host) : m_host(host) {}

    // Carries the requests of this class: open, one device control, close. The handle is closed
    // before the error is judged, so a refused request leaves none open. Callers read OUT only
    // after a true result.
    bool control(uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize, std::vector<uint8_t>& out)
    {
        uint64_t handle = 0;
        if (m_host.open(kDiskPath, nsh::kernel::Caller::systemAccount(), 1, &handle) != 0)
            return false;
        uint32_t error = m_host.deviceControl(handle, code, in, outSize, &out, nsh::kernel::Caller::systemAccount());
        m_host.close(handle);
        return error == 0;
    }
    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override
    {
        std::vector<uint8_t> out;
        if (!control(IOCTL_TELMU_COMMAND, std::vector<uint8_t>(request, request + requestLength), answerLength, out))
            return false;
        // The driver's answer is cut to the caller's buffer. An empty answer still counts as
        // success, with returned at 0 and nothing copied.
        returned = uint32_t(std::min<size_t>(out.size(), answerLength));
        if (returned > 0)
            std::memcpy(answer, out.data(), returned);
        return true;
    }
    uint32_t diskInfoMethod() override
    {
        std::vector<uint8_t> out;
        // The method follows the 64-bit length at offset 8, so the answer must hold at least 12
        // bytes. A failed or shorter one reads as method off.
        return control(IOCTL_TELMU_DISK_INFO, {}, 16, out) && out.size() >= 12 ? le32(out, 8) : TELMU_METHOD_OFF;
    }
    uint32_t diskState() override
    {
        std::vector<uint8_t> out;
        return control(IOCTL_TELMU_DISK_STATE, {}, 16, out) && out.size() >= 4 ? le32(out, 0) : 0;
    }
    bool deauthenticate(uint32_t& state) override
    {
        std::vector<uint8_t> out;
        // The size is tested before the header field is read, and the caller's state keeps its old
        // value on failure.
        if (!control(IOCTL_TELMU_DISK_DEAUTH, {}, calsemi::kTelmuVolumeListBuffer, out) || out.size() < 28)
            return false;
        state = le32(out, offsetof(TelmuVolumeListHeader, state));
        return true;
    }
    bool mount() override
    {
        std::vector<uint8_t> out;
        return control(TELMU_DISK_MOUNT, {}, 0, out);
    }
    uint64_t capacitySectors() override
    {
        std::vector<uint8_t> out;
        if (!control(IOCTL_TELMU_DISK_INFO, {}, 16, out) || out.size() < 8)
            return 0;
        // The high word is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. For this disk the result is 67,108,864 / 512 = 131,072 sectors.
        return (uint64_t(le32(out, 0)) | uint64_t(le32(out, 4)) << 32) / 512;
    }

private:
    // Does no bounds check of its own; the callers test the answer's size first.
    static uint32_t le32(const std::vector<uint8_t>& b, size_t at)
    {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    }
    KernelHost& m_host;
};

class K7ThroughDriver : public testing::Test {
protected:
    // Builds from the bottom up: registry settings, drive, chip on the drive, host with the
    // service started, then the disk. The settings are in place before the service starts and the
    // disk is added. A failed ASSERT leaves SetUp early; the test body is then skipped, but
    // TearDown still runs, on pointers that may be null.
    void SetUp() override
    {
        calsemi::setCipherKey(calsemi::defaultCipherKey());
        using nsh::registry::Hive;
        using nsh::registry::RegistryKey;
        using nsh::registry::Result;
        RegistryKey service, parameters, instance;
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, KernelHost::serviceKeyPath(TELMU_SERVICE_NAME_X64), service),
                  Result::Success);
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, kInstanceKey + L"\\Device Parameters", parameters),
                  Result::Success);
        parameters.setDWord(L"TELMU_METHOD", TELMU_METHOD_BM1);
        ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, kInstanceKey, instance), Result::Success);
        instance.setMultiString(L"UpperFilters", {TELMU_SERVICE_NAME_X64});

        nsh::simulator::DriveIdentity identity;
        identity.name = "k7";
        identity.bus = nsh::simulator::Bus::Esata;
        identity.vendor = "Nemro";
        identity.product = "k7 Enterprise";
        identity.serial = "K7E0000001";
        identity.length = kLength;
        drive = nsh::simulator::makeK7Drive(identity, "", firmwareHost);
        chip = std::make_unique<nsh::simulator::EsataBridgeChip>(*drive, kLength);
        HostOptions options;
        options.driverPath = TELMUDRV_PATH;
        options.virtualClock = true;
        options.autoAdvance = true;
        host = std::make_unique<KernelHost>(options);
        ASSERT_EQ(host->startService(TELMU_SERVICE_NAME_X64), 0u);
        EsataDiskConfig config;
        config.pdoName = kPdo;
        config.diskNumber = 1;
        config.length = kLength;
        config.address = {8, 1, 0, 3, 0};
        config.instanceKey = kInstanceKey;
        host->addDisk(config, *chip);
        // Drains the kernel work queued so far, so the first request of a test doesn't race with
        // it.
        host->kernel().flushWorkItems();
        comms = std::make_unique<HostComms>(*host);
    }
    // Goes in the reverse order of SetUp: comms holds a reference to the host, and the host was
    // given the chip. The drive under the chip is released later, with the fixture's members.
    void TearDown() override
    {
        comms.reset();
        host.reset();
        chip.reset();
    }

    template <typename Op>
    bool sendProtectedOp(Op& op)
    {
        return sendProtected(*comms, op);
    }

    nsh::test::TempRoot root;
    k7test::FakeHost firmwareHost;
    std::unique_ptr<nsh::simulator::K7Drive> drive;
    std::unique_ptr<nsh::simulator::EsataBridgeChip> chip;
    std::unique_ptr<KernelHost> host;
    std::unique_ptr<HostComms> comms;
};

TEST_F(K7ThroughDriver, IdentityCapabilitiesAndName)
{
    NemroOperationIdentify identify;
    ASSERT_TRUE(comms->sendOperation(identify));
    ASSERT_TRUE(identify.isValid());
    EXPECT_EQ(identify.vendorId(), 0x3A5C);
    // The text is vendor, space and product cut to 16 characters: "Nemro k7 Enterprise" has 19, so
    // the last three are lost.
    EXPECT_EQ(identify.text(), "Nemro k7 Enterpr");
    EXPECT_NE(identify.uniqueId(), 0u);
    NemroOperationGetRAIDMode raid;
    ASSERT_TRUE(comms->sendOperation(raid));
    ASSERT_TRUE(raid.isValid());
    EXPECT_EQ(raid.capabilities().capabilityFlags, 3u);
    EXPECT_EQ(raid.capabilities().raid0Size, kLength / 512);
    // The same 131,072 sectors by another route: the RAID capabilities come from an operation sent
    // to the drive, this figure from the driver's disk information request.
    EXPECT_EQ(comms->capacitySectors(), kLength / 512);
    EXPECT_EQ(comms->interfaceType(), calsemi::kInterfaceEsata);

    // The name field is 64 bytes, so "Office" is followed by 58 zeros. Reading it back must give
    // the six letters without that padding.
    std::array<uint8_t, 64> name{};
    std::memcpy(name.data(), "Office", 6);
    NemroOperationSetDeviceName set(name);
    ASSERT_TRUE(comms->sendOperation(set));
    EXPECT_TRUE(set.isValid());
    NemroOperationGetDeviceName read;
    ASSERT_TRUE(comms->sendOperation(read));
    EXPECT_EQ(read.name(), std::optional<std::string>("Office"));
}

TEST_F(K7ThroughDriver, UsersUnlockAndDeauthorise)
{
    // The first user is added with number 0 and an empty password, as there is nobody yet to
    // authorise it. The second is authorised by user 1 with the password set here.
    NemroOperationAuthAddUser first(0, "", true, "Admin", "admin-pw");
    ASSERT_TRUE(sendProtectedOp(first));
    NemroOperationAuthAddUser second(1, "admin-pw", false, "Bob", "bob-pw");
    ASSERT_TRUE(sendProtectedOp(second));
    NemroOperationAuthAddUser refused(1, "wrong", false, "Eve", "eve-pw");
    EXPECT_FALSE(sendProtectedOp(refused));
    NemroOperationAuthGetUsers users;
    ASSERT_TRUE(comms->sendOperation(users));
    // Exactly two numbers also shows that the refused request added nobody.
    EXPECT_EQ(users.numbers(), (std::vector<int>{1, 2}));
    NemroOperationAuthGetUserInfo info(2);
    ASSERT_TRUE(comms->sendOperation(info));
    EXPECT_EQ(info.name(), "Bob");
    EXPECT_EQ(info.userType(), kUserTypeUser);

    uint32_t state = 0;
    ASSERT_TRUE(comms->deauthenticate(state));
    EXPECT_EQ(state, TELMU_STATE_UNAUTH);
    calsemi::TelMuOperationAuthGetStatus status;
    ASSERT_TRUE(comms->sendOperation(status));
    // The driver's reply is checked against the drive's own status: 4 while locked, and 3 after
    // the unlock below.
    EXPECT_EQ(status.authState(), 4);
    // The drive is locked already: the driver's de-authorise is answered with status 0 again.
    state = 0;
    // With state cleared beforehand, the check below can't pass on the value left by the first
    // call.
    ASSERT_TRUE(comms->deauthenticate(state));
    EXPECT_EQ(state, TELMU_STATE_UNAUTH);

    NemroOperationAuthUnlock wrong("nope");
    EXPECT_FALSE(sendProtectedOp(wrong));
    // Bob is not an administrator, yet his password unlocks the drive, and the refused attempt
    // just before doesn't prevent it.
    NemroOperationAuthUnlock right("bob-pw");
    EXPECT_TRUE(sendProtectedOp(right));
    calsemi::TelMuOperationAuthGetStatus unlocked;
    ASSERT_TRUE(comms->sendOperation(unlocked));
    EXPECT_EQ(unlocked.authState(), 3);
    EXPECT_TRUE(comms->mount());
}

} // namespace
