// The machine's logical drives: the drive letters, the type of a root path, a volume's label,
// file system and free space, and the real folder that stands for a volume's root.
#pragma once

#include "platform/device/ControlCodes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::device {

// The root paths of the logical drives ("C:\"), in letter order; false when the machine cannot
// be reached.
bool logicalDriveStrings(std::vector<std::wstring>& roots);

// The type of the drive at a root path ("E:\"); NoRootDirectory for a letter without a volume.
DriveType driveType(std::wstring_view rootPath);

struct VolumeInformation {
    std::wstring label;
    std::wstring fileSystem;
    uint32_t serialNumber = 0;
    uint32_t maxComponentLength = 255;
};

// False (with the Windows error code) when no volume is mounted at the root path, or it is
// offline or gone.
bool volumeInformation(std::wstring_view rootPath, VolumeInformation& info, uint32_t* error = nullptr);
bool diskFreeSpace(std::wstring_view rootPath, uint64_t& freeBytes, uint64_t& totalBytes);
// Sets a volume's label; needs the system account or administrator rights.
bool setVolumeLabel(std::wstring_view rootPath, std::wstring_view label, uint32_t* error = nullptr);
// The folder under NSH_ROOT whose contents are the volume's files.
bool volumeRootFolder(std::wstring_view rootPath, std::filesystem::path& folder);

} // namespace nsh::device
