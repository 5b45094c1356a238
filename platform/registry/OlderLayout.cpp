// Moving the machine hive's live files out of an older layout that let every account open them.
#include "platform/registry/OlderLayout.h"

#include "platform/io/Descriptor.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/OwnersLock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::registry {

namespace fs = std::filesystem;

namespace {

// Whether some live file of HIVE is one the owner's checks let through (a regular file of the system
// account that nobody else may write) but that other accounts may read.
bool openToOthers(const fs::path& hive)
{
    for (const char* suffix : kLiveFileSuffixes) {
        struct stat st{};
        if (::lstat((hive.native() + suffix).c_str(), &st) == 0 && S_ISREG(st.st_mode)
            && paths::isSystemAccount(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & 077) != 0)
            return true;
    }
    return false;
}

// Writes every commit the log holds into the hive file and removes the log, through SQLite's VFS
// that takes no file lock, with the log's index in this connection's memory: the shared index
// (-shm) is never opened, so no lock another account holds on it or on the hive can stop this.
// Only the owners touch these files, and they do so one at a time under the owners' lock.
bool checkpointWithoutLocks(const fs::path& hive)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, "unix-none");
    // The exclusive mode, set before the first read, keeps the log's index in memory; the read
    // rolls back a hot journal and finds the log; the checkpoint empties it.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                          nullptr);
    bool whole = false;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* checkpoint = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &checkpoint, nullptr) == SQLITE_OK
            && sqlite3_step(checkpoint) == SQLITE_ROW)
            whole = sqlite3_column_int(checkpoint, 0) == 0;
        sqlite3_finalize(checkpoint);
    }
    whole = sqlite3_close(db) == SQLITE_OK && whole;
    // The close removes the emptied log; one still there with frames in it was not written back.
    struct stat log{};
    return whole && (::lstat((hive.native() + "-wal").c_str(), &log) != 0 || log.st_size == 0);
}

// Replaces HIVE by a copy of it made 0600 (new descriptors of other accounts cannot reach it, and
// old ones keep the file they opened, not this one), synced before the rename.
bool replaceByPrivateCopy(const fs::path& hive)
{
    const std::string fresh = hive.native() + ".fresh";
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT)
        return false;
    int in = ::open(hive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return errno == ENOENT;
    int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0 && io::copyAll(in, out);
    ::close(in);
    ok = ok && ::fsync(out) == 0;
    if (out >= 0)
        ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(fresh.c_str(), hive.c_str()) == 0;
    if (!ok)
        ::unlink(fresh.c_str());
    return ok;
}

bool syncFolder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace

bool leaveOlderLayout(const fs::path& hive)
{
    if (!openToOthers(hive))
        return true;
    OwnersLock lock(hive);
    // Another owner may have moved the files aside while this one waited.
    if (lock.held() && !openToOthers(hive))
        return true;
    // The log is written back before the side files go, and the hive is whole at every step: a
    // crash in between leaves files that are still open to others, and the next open starts again.
    bool ok = lock.held() && checkpointWithoutLocks(hive) && replaceByPrivateCopy(hive);
    for (const char* suffix : kLiveFileSuffixes) {
        if (ok && *suffix != '\0' && ::unlink((hive.native() + suffix).c_str()) != 0 && errno != ENOENT)
            ok = false;
    }
    ok = ok && syncFolder(hive.parent_path());
    if (!ok)
        std::fprintf(stderr, "registry: the live files of %s could not be moved out of the older layout\n",
                     hive.c_str());
    return ok;
}

} // namespace nsh::registry
