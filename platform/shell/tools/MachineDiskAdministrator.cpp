// The tools' administrator on the simulated machine: each call one request of the platform layer.
#include "platform/shell/tools/DiskAdministrator.h"

#include <cstdio>

namespace nsh::tools {

namespace {

// Holds no state of its own. The requests other than rescan pass on the inherited diskIdentity(),
// read at the moment of the call, so an identity set on the object applies to every later request.
// A new request that touches a disk should pass it as well.
class MachineDiskAdministrator : public DiskAdministrator {
public:
    bool rescan(std::string& error) override { return device::rescanDisks(error); }
    bool layout(uint32_t disk, DiskLayout& layout, std::string& error) override
    {
        return device::diskLayout(disk, layout, error, diskIdentity());
    }
    bool clean(uint32_t disk, std::string& error) override { return device::cleanDisk(disk, error, diskIdentity()); }
    bool convert(uint32_t disk, const std::string& style, std::string& error) override
    {
        return device::setPartitionStyle(disk, style, error, diskIdentity());
    }
    bool createPartition(uint32_t disk, const std::string& kind, uint64_t offset, uint64_t length, uint32_t& number,
                         std::string& error) override
    {
        return device::createPartition(disk, kind, offset, length, number, error, diskIdentity());
    }
    bool formatPartition(uint32_t disk, uint32_t partition, const std::string& fileSystem, const std::string& label,
                         std::string& error) override
    {
        return device::formatPartition(disk, partition, fileSystem, label, error, diskIdentity());
    }
    bool assign(uint32_t disk, uint32_t partition, const std::string& wanted, std::string& letter, std::string& error) override
    {
        return device::assignDriveLetter(disk, partition, wanted, letter, error, diskIdentity());
    }
    // Finds its target by drive letter alone, without a disk or partition number, so the identity
    // is the only thing here that ties the request to one disk.
    bool formatVolume(const std::string& letter, const std::string& fileSystem, const std::string& label,
                      std::string& error) override
    {
        return device::formatVolume(letter, fileSystem, label, error, diskIdentity());
    }
};

} // namespace

// The caller owns the result and sees only the interface, as the class is local to this file.
std::unique_ptr<DiskAdministrator> machineDiskAdministrator()
{
    return std::make_unique<MachineDiskAdministrator>();
}

// True means the tool may go on, and then output and exitCode are untouched. False means it should
// end with the two values set here.
bool startElevated(std::string& output, int& exitCode)
{
    // A machine that cannot be reached is the tool's own failure, met at its first request; every
    // request still asks for the elevation first.
    std::string refusal;
    // Only the exact refusal text stops the tool; any other failure of runElevated counts as
    // permission to go on.
    if (device::runElevated(refusal) || refusal != device::kElevationRefused)
        return true;
    output = refusal + "\n";
    std::fprintf(stderr, "error %u\n", device::kErrorElevationRequired);
    // Only the low byte is kept, because a POSIX exit status carries just eight bits.
    exitCode = static_cast<int>(device::kErrorElevationRequired & 0xFF);
    return false;
}

} // namespace nsh::tools
