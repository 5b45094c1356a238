// Disk administration on the simulated machine, as the system's partitioning and format tools
// carry it out: a disk's layout, rescanning the disks, wiping a disk, its partition style, new
// partitions, formatting and drive letters. Every change needs the system account or an elevated
// program of an administrator; the machine raises the device events that follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::device {

struct PartitionLayout {
    uint32_t number = 0; // 1 is the first partition
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string kind;       // "primary", or "msr" for the reserved partition of a GPT disk
    std::string fileSystem; // empty when not formatted
    std::string label;      // UTF-8
    std::string letter;     // "E"; empty without one
};

struct DiskLayout {
    uint32_t number = 0;
    uint64_t length = 0;
    std::string style; // "MBR" or "GPT"
    bool system = false; // the disk holds the system volume
    std::vector<PartitionLayout> partitions;
};

// Each call is one request; false with the machine's reason in error. Requests that change a disk
// are sent once, never repeated, so a lost answer cannot change the disk twice.
//
// DISK_PATH, when not empty, is the interface path of the one disk the caller means: the machine
// then carries out the request only when the disk it names (by number, or the disk of the volume
// at a letter) is that disk at that moment, and refuses it otherwise (kAnotherDisk), so a disk
// that took the number meanwhile is never touched.
inline constexpr const char* kAnotherDisk = "The disk is another disk now.";

// Elevation: a program that changes disks runs elevated, as one whose manifest asks for the
// administrators' rights. From this call on, each request of the process asks the machine for it
// on its connection first, and the machine grants it to the system account and to the console
// user of an active session that names that user an administrator; nobody else. True when the
// machine grants it now; else false with the machine's refusal in error.
inline constexpr const char* kElevationRefused = "The requested operation requires elevation.";
inline constexpr uint32_t kErrorElevationRequired = 740;
bool runElevated(std::string& error);
// Whether the machine would grant the elevation to a program of this user now, as runElevated
// would ask for it: asked on a connection of its own that ends with the answer, so this process's
// own requests stay unelevated. False with kElevationRefused in error when it is refused, or with
// why the machine could not be asked.
bool elevationWouldBeGranted(std::string& error);
bool rescanDisks(std::string& error);
bool diskLayout(uint32_t disk, DiskLayout& layout, std::string& error, const std::string& diskPath = {});
bool cleanDisk(uint32_t disk, std::string& error, const std::string& diskPath = {});
bool setPartitionStyle(uint32_t disk, const std::string& style, std::string& error, const std::string& diskPath = {});
bool createPartition(uint32_t disk, const std::string& kind, uint64_t offset, uint64_t length, uint32_t& number,
                     std::string& error, const std::string& diskPath = {});
bool formatPartition(uint32_t disk, uint32_t partition, const std::string& fileSystem, const std::string& label,
                     std::string& error, const std::string& diskPath = {});
// A letter asked for ("F"), or the lowest free one when wanted is empty.
bool assignDriveLetter(uint32_t disk, uint32_t partition, const std::string& wanted, std::string& letter,
                       std::string& error, const std::string& diskPath = {});
// Formats the volume at a drive letter ("E").
bool formatVolume(const std::string& letter, const std::string& fileSystem, const std::string& label,
                  std::string& error, const std::string& diskPath = {});

} // namespace nsh::device
