// The machine hive's live files as an older layout left them: readable by every account, so that a
// process of another account may still hold them open and locked after the upgrade.
#pragma once

#include <filesystem>

namespace nsh::registry {

// What follows a hive's path in the names of its live files: the hive itself and its side files.
inline constexpr const char* kLiveFileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Run by the machine hive's owner before it opens the hive at HIVE. When a live file (the hive or a
// side file) is still readable by other accounts, writes what the log holds into the hive through a
// connection that takes no lock, replaces the hive by a fresh copy of it, private to the owner, and
// removes the side files: the owner's connections then make new ones, which no other account has
// open, and wait on no lock another account holds. Files that fail the owner's checks are left for
// them to refuse. False, with a line on standard error, when the files could not be moved aside
// (nothing is lost: the hive and its log stay as they were, or hold the same data).
bool leaveOlderLayout(const std::filesystem::path& hive);

} // namespace nsh::registry
