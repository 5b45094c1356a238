// What the partitioning and format tools need of the machine: the disk-administration requests
// behind one interface, so that the tools' rules can be checked against an in-memory machine.
#pragma once

#include "platform/device/DiskAdministration.h"

#include <memory>
#include <string>

namespace nsh::tools {

using device::DiskLayout;
using device::PartitionLayout;

class DiskAdministrator {
public:
    virtual ~DiskAdministrator() = default;
    // The interface path of the one disk a run may touch, from the tool's command line: every
    // request then names it, and the machine refuses a request whose disk is another disk by then.
    // Empty: the disk that has the number.
    void setDiskIdentity(const std::string& path) { m_diskIdentity = path; }
    const std::string& diskIdentity() const { return m_diskIdentity; }
    virtual bool rescan(std::string& error) = 0;
    virtual bool layout(uint32_t disk, DiskLayout& layout, std::string& error) = 0;
    virtual bool clean(uint32_t disk, std::string& error) = 0;
    virtual bool convert(uint32_t disk, const std::string& style, std::string& error) = 0;
    virtual bool createPartition(uint32_t disk, const std::string& kind, uint64_t offset, uint64_t length,
                                 uint32_t& number, std::string& error) = 0;
    virtual bool formatPartition(uint32_t disk, uint32_t partition, const std::string& fileSystem,
                                 const std::string& label, std::string& error) = 0;
    virtual bool assign(uint32_t disk, uint32_t partition, const std::string& wanted, std::string& letter,
                        std::string& error) = 0;
    virtual bool formatVolume(const std::string& letter, const std::string& fileSystem, const std::string& label,
                              std::string& error) = 0;

private:
    std::string m_diskIdentity;
};

// The administrator of the simulated machine, through the platform layer.
std::unique_ptr<DiskAdministrator> machineDiskAdministrator();

// A tool starts elevated, as the system starts a program that needs the administrators' rights
// (DiskAdministration.h): true when the machine grants it (or cannot be reached: the tool then
// fails at its first request as it would anyway). Refused, the tool does nothing: the
// refusal's text is in output and its exit code in exitCode (the low 8 bits of 740, the full
// code written to standard error).
bool startElevated(std::string& output, int& exitCode);

} // namespace nsh::tools
