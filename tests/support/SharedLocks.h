// What another account can do to a folder it may read: open every file in it and hold shared
// locks on each, as a process of that account would to hold back whoever waits on those locks.
#pragma once

#include <filesystem>

namespace nsh::test {

enum class LockReach {
    // Byte 120 alone, the write slot of a log index: whoever must rebuild the index or write
    // waits on it, while the first-connection byte stays free (so a new connection resets the index).
    WriteSlot,
    // Every byte range SQLite locks (the database's lock bytes at 1 GiB, the log index's slots from
    // byte 120 and its first-connection byte), the whole file, and a shared flock.
    Everything,
};

// Opens every file of FOLDER (and the folder itself) that the caller can open read-only and holds
// shared locks of REACH on each until the process ends. The number of files it holds locks on.
int holdSharedLocksOnEveryFile(const std::filesystem::path& folder, LockReach reach);

} // namespace nsh::test
