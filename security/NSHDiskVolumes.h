// The disk work of a security change: locking and dismounting a drive's volumes, the disk rescan
// and the refresh of a disk's partition information. Every call blocks on the drive or on the
// partitioning tool, so callers run them on a worker (NSHDiskWork), never on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// A wait between two steps of the rescan; tests pass one that only records the waits.
using NSHDiskPause = std::function<void(std::chrono::milliseconds)>;
// Sleeps on the calling thread.
NSHDiskPause realDiskPause();

// The interface path of the present disk with that number; empty when there is none (or for a
// negative number). A run keeps it to make sure later steps still reach the same disk.
std::string diskPathOfNumber(int diskNumber);

// Locks, dismounts and unlocks each volume of the disk in turn, closing its handle after each.
// True when every volume was handled, when the disk has none, and at the first volume that cannot
// be opened for the read and write access the lock takes (the walk stops there): the user's
// programs never get that access, so for them every volume is left to the drive's own lock. False
// at the first lock, dismount or unlock that fails: a volume in use. Given an expected path, a disk
// that no longer has it (the drive gone, its number taken by another) is left alone and the result
// is false; a negative number is false too.
bool lockAndDismountDiskVolumes(int diskNumber, const std::string& expectedDiskPath = {});

// Has the system rescan its disks: the partitioning tool run on a one-line "rescan" script in a
// private temporary file, which is deleted after the run. The tool's exit code; 0 when it gave
// none (it could not start, or no script file could be made).
uint32_t diskpartRescan();

// Re-reads the partition information of the disk with that number; false when no such disk can
// be opened or the refresh fails.
bool refreshDiskByNumber(int diskNumber, const std::string& expectedDiskPath = {});

// Systems from this version code on rescan their disks after a security change.
inline constexpr int kRescanVersionCode = 106;

// The rescan step after a lock change or a disabled encryption: on systems that rescan, the rescan
// and then the disk's refresh, with the pause before, between and after them when one is given.
// Nothing on older systems. Returns true when the step ran.
bool rescanAndRefreshDisk(int diskNumber, const NSHDiskPause& pause = {}, const std::string& expectedDiskPath = {});
