// The machine hive as the other accounts read it: a copy of the live database beside it, which the
// system account replaces by a rename after every committed change and which readers open without
// taking any lock. The live database and its side files stay the system account's alone (0600), so
// no process of another account can open them, let alone hold a lock the owner's connections wait on.
#pragma once

#include <filesystem>
#include <sys/types.h>

struct sqlite3;

namespace nsh::registry {

// The file a connection to the copy opened, to tell when the owner has replaced it since.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class ReadersCopy {
public:
    // The copy of the hive at HIVE: HIVE's name with "-readers", in the same folder.
    explicit ReadersCopy(const std::filesystem::path& hive);

    const std::filesystem::path& path() const { return m_copy; }

    // The owner's side. Whether the copy is whole, the system account's, and written after the last
    // change to the live files (a copy left behind by a writer that died between its commit and its
    // copy, or broken by a crash, is not).
    bool upToDate() const;
    // Copies what LIVE (the owner's connection, no transaction open) has committed to a new file and
    // renames it over the copy. Owners publish one at a time, so the last copy renamed is never older
    // than one renamed before it. False, with a line on standard error, when it failed: the readers
    // then keep the previous copy.
    bool publish(sqlite3* live) const;

    // A reader's side. Opens the copy read-only, with no lock and no side file, when it is a regular
    // file of the system account that nobody else may write; nothing when there is none yet.
    // OPENED receives the file the connection reads.
    sqlite3* open(FileIdentity& opened) const;
    // Whether the path now names another file than OPENED (the owner published since).
    bool replacedSince(const FileIdentity& opened) const;

private:
    std::filesystem::path m_live;
    std::filesystem::path m_copy;
};

} // namespace nsh::registry
