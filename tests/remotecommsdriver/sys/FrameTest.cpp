// The driver frame: start with its knocks, stop, removal with requests and handles outstanding,
// the DebugFlags bits, the size table, and the debug UART set-up.
#include "DriverFixture.h"

#include "platform/kernel/Uart.h"
#include "platform/registry/RegistryKey.h"
#include "support/WaitFor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nsh::test {
namespace {

TEST_F(DriverFixture, StartKnocksThreeTimesFourSecondsApartAndQueriesTheState)
{
    start("APT");
    EXPECT_EQ(chip->knocks(), 3);
    EXPECT_EQ(tracesContaining("WKR IOCTL_DISK_VERIFY"), 3u);
    EXPECT_GE(host->kernel().now(), 8 * 10000000ll);
    uint64_t handle = open();
    EXPECT_EQ(stateWord(handle), TELMU_STATE_MOUNTED);
}

TEST_F(DriverFixture, MethodsWithoutTheKnockStartWithoutIt)
{
    start("FPT");
    EXPECT_EQ(chip->knocks(), 0);
    uint64_t handle = open();
    EXPECT_EQ(stateWord(handle), TELMU_STATE_MOUNTED);
}

TEST_F(DriverFixture, AMethodValueThatNamesNoMethodKeepsTheTagWithTransfersOff)
{
    start("XYZ");
    uint64_t handle = open();
    EXPECT_EQ(readU32(control(handle, IOCTL_TELMU_DISK_INFO, {}, 16).bytes, 8), telmuTag('X', 'Y', 'Z'));
    command(handle, 0x10, 0, 1, {}, 500);
    EXPECT_EQ(status(handle), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(DriverFixture, AStoppedAndRestartedDiskServesRequests)
{
    start("APT");
    EXPECT_EQ(host->stopDisk(kPdo), STATUS_SUCCESS);
    host->kernel().flushWorkItems();
    uint64_t handle = open();
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
}

TEST_F(DriverFixture, SurpriseRemovalDuringARequestAndWithAHandleOpen)
{
    start("APT");
    uint64_t handle = open();
    uint64_t idle = open();
    host->kernel().setAutoAdvance(false);
    disk->switches().hangRequests = 1;
    Answer answer;
    std::thread request([&] { answer = command(handle, 0x10, 0, 1, {5}, 4); });
    ASSERT_TRUE(waitFor([&] { return disk->switches().hangRequests == 0; }));
    host->removeDisk(kPdo, true);
    request.join();
    EXPECT_NE(answer.error, 0u);
    // The handles outlive the disk: their requests fail, their close is safe.
    command(idle, 0x10, 0, 1, {}, 500);
    EXPECT_EQ(status(idle), STATUS_DEVICE_DOES_NOT_EXIST);
    host->close(handle);
    host->close(idle);
    uint64_t again = 0;
    // No disk and (DebugFlags bit 28) no control device left.
    EXPECT_EQ(host->open(kDiskPath, kernel::Caller::systemAccount(), 1, &again), 2u);
    EXPECT_EQ(host->kernel().poolBlocks(telmuPoolTag('T', 'L', 'M', 'O')), 0u);
}

TEST_F(DriverFixture, RemovalWaitsForTheRequestInProgress)
{
    start("APT");
    uint64_t handle = open();
    host->kernel().setAutoAdvance(false);
    disk->switches().hangRequests = 1;
    Answer answer;
    std::thread request([&] { answer = command(handle, 0x10, 0, 0, {5}, 4); });
    ASSERT_TRUE(waitFor([&] { return disk->switches().hangRequests == 0; }));
    std::thread removal([&] { host->removeDisk(kPdo, false); });
    ASSERT_TRUE(waitFor([&] { return host->disk(kPdo) == nullptr; }));
    // The held request times out and is retried; removal goes on after it.
    host->kernel().setAutoAdvance(true);
    request.join();
    removal.join();
    EXPECT_EQ(answer.error, 0u);
    command(handle, 0x10, 0, 1, {}, 500);
    EXPECT_EQ(status(handle), STATUS_DEVICE_DOES_NOT_EXIST);
    host->close(handle);
    EXPECT_EQ(host->kernel().liveIrps(), 0u);
}

TEST_F(DriverFixture, RemovalLetsGoARequestWaitingForTheFirstStart)
{
    // The clock stands still: the start work item waits between its knocks, so the disk's
    // first start has not finished when the request comes.
    autoAdvance = false;
    start("APT");
    uint64_t handle = open();
    // The start work item has come to its wait between two knocks; nothing else waits.
    ASSERT_TRUE(waitFor([&] { return host->kernel().clockWaiters() > 0; }));
    ASSERT_EQ(host->kernel().objectWaiters(), 0u);
    Answer answer;
    std::atomic<bool> answered{false};
    std::thread request([&] {
        answer = control(handle, IOCTL_TELMU_DISK_INFO, {}, 16);
        answered = true;
    });
    // The request waits for the first start: a wait that only the start or the removal ends. (The
    // count of requests alive would tell only that it was sent, and would count any request of
    // the start still on its way.)
    ASSERT_TRUE(waitFor([&] { return host->kernel().objectWaiters() > 0; }));
    std::thread removal([&] { host->removeDisk(kPdo, false); });
    EXPECT_TRUE(waitFor([&] { return answered.load(); }, std::chrono::seconds(10)));
    // Whatever happened, the clock moves on so that the start and the removal end.
    host->kernel().setAutoAdvance(true);
    request.join();
    removal.join();
    EXPECT_NE(answer.error, 0u);
    EXPECT_EQ(status(handle), STATUS_DEVICE_DOES_NOT_EXIST);
    host->close(handle);
    EXPECT_EQ(host->kernel().liveIrps(), 0u);
}

TEST_F(DriverFixture, TwoFilterEntriesOfOneDiskBothStartWithoutWaitingForEachOther)
{
    // The filter twice (its name in two letter cases): the first instance's start asks the disk's
    // state through the upper instance, which waits for that instance's own start, queued behind.
    start("APT");
    writeFilters({TELMU_SERVICE_NAME_X64, L"telmudrv_X64"});
    std::atomic<bool> started{false};
    std::thread rebuild([&] {
        host->rebuildStack(kPdo);
        host->kernel().flushWorkItems();
        started = true;
    });
    if (!waitFor([&] { return started.load(); }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "the starts wait for each other";
        std::fflush(nullptr);
        std::_Exit(1); // the stack cannot be taken down while its starts hang
    }
    rebuild.join();
    uint64_t handle = open();
    Answer counters = control(handle, IOCTL_TELMU_DRIVER_COUNTERS, {}, 8);
    EXPECT_EQ(readU32(counters.bytes, 0), 2u);
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
}

TEST_F(DriverFixture, WithoutAddDeviceTheDriverRunsItsControlDeviceOnly)
{
    start("APT", {}, {{L"DebugFlags", 0x08000000}});
    uint64_t handle = open();
    Answer counters = control(handle, IOCTL_TELMU_DRIVER_COUNTERS, {}, 8);
    EXPECT_EQ(readU32(counters.bytes, 0), 0u);
    // The handle's own state: method OFF, word 0, the disk still reachable below.
    Answer info = control(handle, IOCTL_TELMU_DISK_INFO, {}, 16);
    EXPECT_EQ(readU32(info.bytes, 8), TELMU_METHOD_OFF);
    EXPECT_EQ(readU32(info.bytes, 12), TELMU_STATE_UNKNOWN);
    ASSERT_EQ(control(handle, IOCTL_TELMU_METHOD, u32(TELMU_METHOD_APT), 0).error, 0u);
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
}

TEST_F(DriverFixture, TheControlDeviceStaysAfterTheLastFilterUnlessBit28)
{
    start("APT", {}, {{L"DebugFlags", 0x00000001}});
    host->removeDisk(kPdo, false);
    uint64_t handle = open(L"\\\\.\\TELMUDRV");
    EXPECT_EQ(control(handle, IOCTL_TELMU_VERSION, {}, 47).error, 0u);
    // Stop waits for no filter and no open handle.
    EXPECT_EQ(host->stopService(TELMU_SERVICE_NAME_X64), simulator::kernelhost::kErrorInvalidServiceControl);
    host->close(handle);
    EXPECT_EQ(host->stopService(TELMU_SERVICE_NAME_X64), 0u);
    EXPECT_FALSE(host->kernel().objectExists(u"\\Device\\TELMUDRV"));
}

TEST_F(DriverFixture, StopIsRefusedWhileFiltersExistAndRebuildingTheStackRemovesThem)
{
    start("APT");
    EXPECT_EQ(host->stopService(TELMU_SERVICE_NAME_X64), simulator::kernelhost::kErrorInvalidServiceControl);
    writeFilters({});
    EXPECT_EQ(host->rebuildStack(kPdo), 0u);
    // Its last filter gone, the driver was unloaded.
    EXPECT_FALSE(host->serviceRunning(TELMU_SERVICE_NAME_X64));
    EXPECT_EQ(host->stopService(TELMU_SERVICE_NAME_X64), simulator::kernelhost::kErrorServiceNotActive);
    // Back with the filter: the service starts again for the stack.
    writeFilters({TELMU_SERVICE_NAME_X64});
    EXPECT_EQ(host->rebuildStack(kPdo), 0u);
    host->kernel().flushWorkItems();
    EXPECT_TRUE(host->serviceRunning(TELMU_SERVICE_NAME_X64));
    uint64_t handle = open();
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
}

struct SizeCase {
    uint64_t length;
    const char* code;
};

class SizeTable : public DriverFixture, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTable, TheLbaWidthFollowsTheDiskSize)
{
    diskLength = GetParam().length;
    start("BM1");
    uint64_t handle = open();
    Answer one = control(handle, IOCTL_TELMU_DISK_COUNTS, {}, 128);
    ASSERT_EQ(one.error, 0u);
    EXPECT_EQ(std::string(one.bytes.begin() + 32 + 20, one.bytes.begin() + 32 + 22), GetParam().code);
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    auto seen = chip->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::string(seen.back().methodCode.begin(), seen.back().methodCode.end()), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeTable,
                         ::testing::Values(SizeCase{0x1FFFFFFE00ull, "28"}, SizeCase{0x1FFFFFFE00ull + 512, "32"}, SizeCase{0x1FFFFFFFE00ull, "32"},
                                           SizeCase{0x1FFFFFFFE00ull + 1, "48"}));

TEST_F(DriverFixture, WithoutGeometryTheLengthQueryGivesTheSize)
{
    // Just above 2^28 sectors: a size from whole cylinders would fall below and put the mailbox
    // on the disk.
    diskLength = 0x1FFFFFFE00ull + 64 * 512;
    geometryFails = true;
    start("BM1");
    uint64_t handle = open();
    Answer info = control(handle, IOCTL_TELMU_DISK_INFO, {}, 16);
    uint64_t size = 0;
    std::memcpy(&size, info.bytes.data(), 8);
    EXPECT_EQ(size, diskLength);
    EXPECT_EQ(command(handle, 0x10, 0, 1, {}, 500).error, 0u);
    auto seen = chip->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().methodCode[0], '3');
}

// The debug UART: a host with a UART on the port bus before the driver loads.
class UartFixture : public ::testing::Test {
protected:
    void load(uint32_t port, uint32_t baud, uint32_t xtal, bool is950)
    {
        registry::RegistryKey service;
        ASSERT_EQ(registry::RegistryKey::create(registry::Hive::LocalMachine, simulator::kernelhost::KernelHost::serviceKeyPath(TELMU_SERVICE_NAME_X64), service),
                  registry::Result::Success);
        service.setDWord(L"DebugFlags", 0x18000000);
        service.setDWord(L"DbgPort", port);
        if (baud)
            service.setDWord(L"DbgBaud", baud);
        service.setDWord(L"DbgXtal", xtal);
        simulator::kernelhost::HostOptions options;
        options.driverPath = TELMUDRV_PATH;
        options.virtualClock = true;
        host = std::make_unique<simulator::kernelhost::KernelHost>(options);
        uart = &host->kernel().attachUart(static_cast<uint16_t>(port), is950);
        ASSERT_EQ(host->startService(TELMU_SERVICE_NAME_X64), 0u);
    }
    size_t traces(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : host->kernel().traces())
            n += line.find(text) != std::string::npos;
        return n;
    }
    TempRoot root;
    std::unique_ptr<simulator::kernelhost::KernelHost> host;
    kernel::Uart* uart = nullptr;
};

TEST_F(UartFixture, AStandardPortGetsTheDivisorOfItsBaudRate)
{
    struct Case {
        uint32_t baud;
        uint16_t divisor;
    };
    for (Case c : {Case{9600, 12}, Case{115200, 1}}) {
        SCOPED_TRACE(c.baud);
        load(0x3F8, c.baud, 0, false);
        EXPECT_EQ(uart->divisor(), c.divisor);
        EXPECT_EQ(uart->lineControl(), 0x03);
        EXPECT_EQ(uart->fifoControl(), 0x03);
        EXPECT_EQ(traces("UartInitialize() - 1"), 1u);
        host.reset();
    }
}

TEST_F(UartFixture, A16C950FindsAnExactCombination)
{
    const uint32_t baud = 115200, xtal = 14745600; // 128 x the baud rate
    load(0x1000, baud, xtal, true);
    uint32_t samples = uart->icr(2) ? uart->icr(2) : 16;
    uint32_t prescaler = uart->icr(1);
    ASSERT_GT(prescaler, 0u);
    ASSERT_GT(uart->divisor(), 0u);
    uint64_t clock = uint64_t(xtal) * 8 / (samples * prescaler);
    EXPECT_EQ(clock / uart->divisor(), baud);
    EXPECT_EQ(uart->enhancedFeatures(), 0x10);
    EXPECT_EQ(uart->icr(0), 0x20);
    EXPECT_EQ(uart->icr(5), 1);
    EXPECT_EQ(uart->interruptEnable(), 0x01);
    EXPECT_EQ(uart->modemControl() & 0x80, 0x80);
    EXPECT_EQ(uart->channelResets(), 2);
    EXPECT_EQ(traces("UART ID: 16 C9 50 01"), 1u);
    EXPECT_EQ(traces("Baud configuration completed"), 1u);
}

TEST_F(UartFixture, NoBaudRateOrNoDivisorLeavesThePortAlone)
{
    load(0x3F8, 0, 0, false); // "DbgBaud" absent
    EXPECT_TRUE(host->kernel().portWrites().empty());
    EXPECT_EQ(traces("UartInitialize() - 0"), 1u);
    host.reset();
    load(0x1000, 115200, 1000, true); // a crystal far too slow for the rate
    EXPECT_TRUE(host->kernel().portWrites().empty());
}

} // namespace
} // namespace nsh::test
