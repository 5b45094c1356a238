// A kernel host with TELMUDRV loaded over one eSATA disk (bridge chip model, test drive behind it)
// on the kernel's virtual clock, and the requests a program sends on the disk's path.
#pragma once

#include "support/TempRoot.h"
#include "remotecommsdriver/source/inc/TelmuIoctl.h"
#include "simulator/firmware/EsataBridgeChip.h"
#include "simulator/kernel/KernelHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nsh::test {

// The drive behind the chip: answers command 0x10 with a payload of val x 4 bytes (or the
// length set), counts commands, and is authenticated until de-authorised.
class TestDrive : public simulator::EsataDrive {
public:
    simulator::EsataAnswer command(const simulator::EsataCommand& command, size_t maxPayload) override;
    bool authenticated() const override { return m_authenticated; }
    void deauthorise() override { m_authenticated = false; }

    bool m_authenticated = true;
    int commands = 0;
    size_t answerLength = 0; // 0: val x 4
    bool overrun = false;    // answers answerLength bytes whatever the room
    std::vector<uint8_t> lastPayload;
};

struct Answer {
    uint32_t error = 0;
    std::vector<uint8_t> bytes;
};

inline const std::u16string kPdo = u"\\Device\\0000002c";
inline const std::wstring kDiskPath = L"\\\\.\\TELMUDRV\\Device\\0000002c";
inline const std::wstring kInstanceKey = L"System\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_Test\\1";

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override;

    // Loads the driver with these service values and adds the disk with this method.
    void start(const std::string& method = "BM1", const simulator::kernelhost::ControllerPolicy& controller = {},
               std::vector<std::pair<std::wstring, uint32_t>> parameters = {});
    simulator::kernelhost::EsataDiskConfig diskConfig(const simulator::kernelhost::ControllerPolicy& controller) const;
    void writeMethod(const std::string& method);
    void writeFilters(const std::vector<std::wstring>& filters);

    uint64_t open(const std::wstring& path = kDiskPath, const kernel::Caller& caller = kernel::Caller::systemAccount(), uint64_t client = 1);
    Answer control(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength,
                   const kernel::Caller& caller = kernel::Caller::systemAccount());
    // IOCTL_TELMU_COMMAND with cmd, idx, val and a payload.
    Answer command(uint64_t handle, uint8_t cmd, uint8_t idx, uint8_t val, const std::vector<uint8_t>& payload, uint32_t outputLength);
    NTSTATUS status(uint64_t handle) const { return host->lastStatus(handle); }
    uint32_t stateWord(uint64_t handle);
    size_t tracesContaining(const std::string& text) const;

    TempRoot root;
    TestDrive drive;
    std::unique_ptr<simulator::EsataBridgeChip> chip;
    std::unique_ptr<simulator::kernelhost::KernelHost> host;
    simulator::kernelhost::EsataDiskStack* disk = nullptr;
    uint64_t diskLength = 64ull << 20;
    bool geometryFails = false;
    bool autoAdvance = true; // false: the virtual clock moves only when the test moves it
    std::vector<simulator::kernelhost::PartitionConfig> partitions;
};

std::vector<uint8_t> u32(uint32_t value);
// A pool tag as the driver writes it ("TLMO").
constexpr uint32_t telmuPoolTag(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
uint32_t readU32(const std::vector<uint8_t>& bytes, size_t offset);

} // namespace nsh::test
