// The machine hive's readers' copy: its publication by the owner and its lock-free reading.
#include "platform/registry/ReadersCopy.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/registry/OwnersLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::registry {

namespace fs = std::filesystem;

namespace {

// The SQLite header fields the owner checks and sets on a copy.
constexpr size_t kHeaderSize = 100;
constexpr off_t kFormatVersions = 18; // write and read format: 1 rollback journal, 2 write-ahead log
constexpr size_t kPageSizeAt = 16;
constexpr size_t kPageCountAt = 28;

bool systemsOwnFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && paths::isSystemAccount(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool later(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The copy's path as an SQLite URI that opens it immutable: no lock, no log, no change check. The
// copy is never written once renamed into place, so nothing can change under such a connection.
std::string immutableUri(const fs::path& file)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : file.native()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.'
            || c == '_' || c == '-' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri + "?immutable=1";
}

// Copies what LIVE has committed into the empty file OUT. The copy is written without a journal
// and without syncing: it is a new file nobody reads before the rename, and a copy a crash breaks
// is made again by the owner's next open.
bool backUp(sqlite3* live, const fs::path& out)
{
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(out.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(copy);
        return false;
    }
    sqlite3_exec(copy, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    bool done = false;
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", live, "main")) {
        done = sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        done = sqlite3_backup_finish(backup) == SQLITE_OK && done;
    }
    return sqlite3_close_v2(copy) == SQLITE_OK && done;
}

// Marks the copy a rollback-journal database (the live hive is a write-ahead-log one, and the
// backup keeps that mark), so that a reader never looks for a log beside it; then lets every
// account read it.
bool finish(const fs::path& out)
{
    int fd = ::open(out.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const unsigned char rollback[2] = {1, 1};
    bool ok = ::pwrite(fd, rollback, sizeof rollback, kFormatVersions) == static_cast<ssize_t>(sizeof rollback)
              && ::fchmod(fd, 0644) == 0;
    return ::close(fd) == 0 && ok;
}

// Whether the file at FD holds a whole database: its length is what its header says.
bool whole(int fd, off_t length)
{
    unsigned char header[kHeaderSize];
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)
        || std::memcmp(header, "SQLite format 3", 16) != 0 || header[kFormatVersions] != 1)
        return false;
    uint32_t pageSize = (static_cast<uint32_t>(header[kPageSizeAt]) << 8) | header[kPageSizeAt + 1];
    if (pageSize == 1)
        pageSize = 65536;
    uint32_t pages = 0;
    for (size_t i = 0; i < 4; ++i)
        pages = (pages << 8) | header[kPageCountAt + i];
    return pages > 0 && static_cast<off_t>(pageSize) * pages == length;
}

} // namespace

ReadersCopy::ReadersCopy(const fs::path& hive) : m_live(hive), m_copy(hive.native() + "-readers") {}

bool ReadersCopy::upToDate() const
{
    int fd = ::open(m_copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat copy{};
    bool ok = ::fstat(fd, &copy) == 0 && systemsOwnFile(copy) && (copy.st_mode & 0444) == 0444
              && whole(fd, copy.st_size);
    ::close(fd);
    // Every commit writes the log (or, without one, the hive), and its copy is made after it.
    for (const char* suffix : {"", "-wal"}) {
        struct stat live{};
        if (ok && ::stat((m_live.native() + suffix).c_str(), &live) == 0)
            ok = later(copy.st_mtim, live.st_mtim);
    }
    return ok;
}

bool ReadersCopy::publish(sqlite3* live) const
{
    const fs::path out = m_copy.native() + ".new";
    OwnersLock lock(m_live);
    bool ok = lock.held();
    if (ok) {
        // The new copy is made 0600 and stays so until it is whole: no other account can open it
        // while the backup writes (and locks) it.
        if (::unlink(out.c_str()) != 0 && errno != ENOENT)
            ok = false;
        int fd = ok ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
        ok = fd >= 0 && ::close(fd) == 0;
        ok = ok && backUp(live, out) && finish(out) && ::rename(out.c_str(), m_copy.c_str()) == 0;
        if (!ok)
            ::unlink(out.c_str());
    }
    if (!ok)
        std::fprintf(stderr, "registry: the readers' copy of %s could not be replaced\n", m_live.c_str());
    return ok;
}

sqlite3* ReadersCopy::open(FileIdentity& opened) const
{
    // The path may be renamed over between the check and SQLite's open: the open counts only when
    // the path still names the file checked afterwards (held open meanwhile, its inode cannot be
    // reused, and a copy once replaced never comes back).
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(m_copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat checked{};
        if (::fstat(fd, &checked) != 0 || !systemsOwnFile(checked)) {
            ::close(fd);
            return nullptr;
        }
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(immutableUri(m_copy).c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
        struct stat now{};
        bool same = ::stat(m_copy.c_str(), &now) == 0 && now.st_dev == checked.st_dev && now.st_ino == checked.st_ino;
        ::close(fd);
        if (rc == SQLITE_OK && same) {
            opened = {checked.st_dev, checked.st_ino};
            return db;
        }
        sqlite3_close_v2(db);
        if (rc != SQLITE_OK)
            return nullptr;
    }
    return nullptr;
}

bool ReadersCopy::replacedSince(const FileIdentity& opened) const
{
    struct stat now{};
    return ::stat(m_copy.c_str(), &now) == 0 && FileIdentity{now.st_dev, now.st_ino} != opened;
}

} // namespace nsh::registry
