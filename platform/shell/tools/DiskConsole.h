// The system's disk-management console: what it shows of the machine (each disk with its
// partitions, file systems, labels and drive letters, then the logical drives), read through the
// platform layer, and the text form of that listing.
#pragma once

#include "platform/device/DiskAdministration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::tools {

// Disk numbers the console asks about; a number without a disk is skipped.
inline constexpr uint32_t kMaxConsoleDiskNumber = 32;

struct ConsoleVolume {
    std::string root; // "E:\"
    std::string type; // "Fixed", "Removable", "CD-ROM" ...
    std::string label;
    std::string fileSystem;
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    bool mounted = false; // false: a letter without a readable volume
};

struct ConsoleView {
    std::vector<device::DiskLayout> disks;
    std::vector<ConsoleVolume> volumes;
};

// Reads the machine; false with the reason when the machine cannot be reached.
bool readConsoleView(ConsoleView& view, std::string& error);

// "12.5 GB", "931 MB", "0 bytes".
std::string sizeText(uint64_t bytes);

// One line per disk, one indented line per partition, then one line per logical drive.
std::string consoleListing(const ConsoleView& view);

} // namespace nsh::tools
