// The driver fixture: registry values of the service and the disk, the host, the requests.
#include "DriverFixture.h"

#include "platform/registry/RegistryKey.h"

#include <cstring>

namespace nsh::test {

using simulator::kernelhost::ControllerPolicy;
using simulator::kernelhost::EsataDiskConfig;
using simulator::kernelhost::HostOptions;
using simulator::kernelhost::KernelHost;

// The answer echoes command, index and value and carries four bytes for each unit of the value, so
// value 1 gives 4 bytes. A non-zero answerLength replaces that size. The result is cut to
// maxPayload unless overrun is set, which lets a test send more than was asked for.
simulator::EsataAnswer TestDrive::command(const simulator::EsataCommand& command, size_t maxPayload)
{
    ++commands;
    lastPayload = command.payload;
    simulator::EsataAnswer answer{command.cmd, 0, command.idx, command.val, {}};
    size_t length = answerLength ? answerLength : size_t(command.val) * 4;
    answer.payload.resize(overrun ? length : std::min(length, maxPayload));
    // A fixed pattern that wraps at 256: 1, 8, 15 and so on, with 253 at index 36 and 4 at index
    // 37. A shifted or zeroed answer therefore shows up.
    for (size_t i = 0; i < answer.payload.size(); ++i)
        answer.payload[i] = static_cast<uint8_t>(i * 7 + 1);
    return answer;
}

std::vector<uint8_t> u32(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Returns 0 when fewer than four bytes remain at the offset. A test that expects zero should
// therefore check the error or the size of the answer first.
uint32_t readU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value = 0;
    if (bytes.size() >= offset + 4)
        std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A name of three characters is stored as its tag; a name of any other length removes the value,
// so a method from an earlier start cannot carry over.
void DriverFixture::writeMethod(const std::string& method)
{
    registry::RegistryKey key;
    ASSERT_EQ(registry::RegistryKey::create(registry::Hive::LocalMachine, kInstanceKey + L"\\Device Parameters", key), registry::Result::Success);
    if (method.size() == 3)
        key.setDWord(L"TELMU_METHOD", telmuTag(method[0], method[1], method[2]));
    else
        key.deleteValue(L"TELMU_METHOD");
}

void DriverFixture::writeFilters(const std::vector<std::wstring>& filters)
{
    registry::RegistryKey key;
    ASSERT_EQ(registry::RegistryKey::create(registry::Hive::LocalMachine, kInstanceKey, key), registry::Result::Success);
    key.setMultiString(L"UpperFilters", filters);
}

EsataDiskConfig DriverFixture::diskConfig(const ControllerPolicy& controller) const
{
    EsataDiskConfig config;
    config.pdoName = kPdo;
    config.diskNumber = 1;
    config.length = diskLength;
    config.address = {8, 1, 0, 3, 0};
    config.controller = controller;
    config.partitions = partitions;
    config.geometryFails = geometryFails;
    config.instanceKey = kInstanceKey;
    return config;
}

// The registry values are written before the service starts and the disk is added, since the
// driver may read them from then on. Test settings such as partitions and geometryFails must be in
// place before this call.
void DriverFixture::start(const std::string& method, const ControllerPolicy& controller, std::vector<std::pair<std::wstring, uint32_t>> parameters)
{
    registry::RegistryKey service;
    ASSERT_EQ(registry::RegistryKey::create(registry::Hive::LocalMachine, KernelHost::serviceKeyPath(TELMU_SERVICE_NAME_X64), service), registry::Result::Success);
    service.setDWord(L"DebugFlags", 0x10000000);
    // Written after the default DebugFlags, so a parameter of the same name replaces it.
    for (const auto& [name, value] : parameters)
        service.setDWord(name, value);
    writeMethod(method);
    writeFilters({TELMU_SERVICE_NAME_X64});
    chip = std::make_unique<simulator::EsataBridgeChip>(drive, diskLength);
    HostOptions options;
    options.driverPath = TELMUDRV_PATH;
    options.virtualClock = true;
    options.autoAdvance = autoAdvance;
    host = std::make_unique<KernelHost>(options);
    ASSERT_EQ(host->startService(TELMU_SERVICE_NAME_X64), 0u);
    // The host keeps the disk; this pointer is valid only until the disk is removed or the host is
    // reset.
    disk = &host->addDisk(diskConfig(controller), *chip);
    // With autoAdvance off the queued work is left for the test to run, and the disk's start may
    // not be complete on return.
    if (autoAdvance)
        host->kernel().flushWorkItems();
}

void DriverFixture::TearDown()
{
    // The host goes first because its disk was given a reference to the chip.
    host.reset();
    chip.reset();
}

// A failed open is recorded and returns 0 without ending the test. Tests that expect a refusal
// call host->open themselves.
uint64_t DriverFixture::open(const std::wstring& path, const kernel::Caller& caller, uint64_t client)
{
    uint64_t handle = 0;
    uint32_t error = host->open(path, caller, client, &handle);
    EXPECT_EQ(error, 0u) << "open";
    return handle;
}

Answer DriverFixture::control(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, const kernel::Caller& caller)
{
    Answer answer;
    answer.error = host->deviceControl(handle, code, input, outputLength, &answer.bytes, caller);
    return answer;
}

// Byte 1 stays zero and the payload follows from byte 4. Command 0x10 with index 0, value 1 and no
// payload is sent as 10 00 00 01.
Answer DriverFixture::command(uint64_t handle, uint8_t cmd, uint8_t idx, uint8_t val, const std::vector<uint8_t>& payload, uint32_t outputLength)
{
    std::vector<uint8_t> input(4 + payload.size(), 0);
    input[0] = cmd;
    input[2] = idx;
    input[3] = val;
    std::copy(payload.begin(), payload.end(), input.begin() + 4);
    return control(handle, IOCTL_TELMU_COMMAND, input, outputLength);
}

// Asks the driver anew on each call, and gives 0 when the request returns no full record.
uint32_t DriverFixture::stateWord(uint64_t handle)
{
    Answer info = control(handle, IOCTL_TELMU_DISK_INFO, {}, 16);
    return readU32(info.bytes, 12);
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
size_t DriverFixture::tracesContaining(const std::string& text) const
{
    size_t count = 0;
    for (const auto& line : host->kernel().traces())
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}

} // namespace nsh::test
