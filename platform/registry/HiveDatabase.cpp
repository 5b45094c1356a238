// The hive databases: schema, connections and the SQL behind each registry operation.
#include "platform/registry/HiveDatabase.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/registry/OlderLayout.h"
#include "platform/text/Utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::registry {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 15000;

// Key and value names compare without case; the folded form is what the indexes hold. Folding
// covers ASCII and Latin-1 letters, the names the suite uses.
std::string foldedUtf8(const std::wstring& name)
{
    std::wstring folded = name;
    for (wchar_t& c : folded) {
        if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
            c = static_cast<wchar_t>(c + 0x20);
    }
    return text::toUtf8(folded);
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    bool ok() const { return m_rc == SQLITE_OK; }
    void bind(int index, int64_t v) { sqlite3_bind_int64(m_stmt, index, v); }
    void bind(int index, const std::string& v)
    {
        sqlite3_bind_text(m_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bindBlob(int index, const std::vector<uint8_t>& v)
    {
        sqlite3_bind_blob(m_stmt, index, v.empty() ? "" : static_cast<const void*>(v.data()),
                          static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    int64_t integer(int column) { return sqlite3_column_int64(m_stmt, column); }
    std::string textColumn(int column)
    {
        const auto* p = sqlite3_column_text(m_stmt, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                 : std::string();
    }
    std::vector<uint8_t> blobColumn(int column)
    {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
        int n = sqlite3_column_bytes(m_stmt, column);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

Result fromSqlite(int rc)
{
    switch (rc) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return Result::Success;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return Result::AccessDenied;
    default:
        return Result::Failed;
    }
}

// Whether the key still exists: another process may have deleted it since it was opened.
Result keyExists(sqlite3* db, int64_t id)
{
    Statement check(db, "SELECT 1 FROM keys WHERE id=?");
    check.bind(1, id);
    int rc = check.step();
    return rc == SQLITE_ROW ? Result::Success : rc == SQLITE_DONE ? Result::NotFound : fromSqlite(rc);
}

// A write transaction: BEGIN IMMEDIATE takes the write lock at once, so two writers queue on the
// busy time-out instead of failing when one upgrades a read lock.
class Transaction {
public:
    Transaction(sqlite3* db, bool write) : m_db(db)
    {
        m_rc = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    }
    ~Transaction()
    {
        if (m_rc == SQLITE_OK && !m_done)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Result begun() const { return fromSqlite(m_rc); }
    Result commit()
    {
        m_done = true;
        int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return fromSqlite(rc);
    }

private:
    sqlite3* m_db;
    int m_rc;
    bool m_done = false;
};

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, folded TEXT NOT NULL,"
    "  UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, folded TEXT NOT NULL,"
    "  type INTEGER NOT NULL, data BLOB NOT NULL,"
    "  PRIMARY KEY(key, folded));"
    "INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES(0, NULL, '', '');";

// Whether the hive already holds both tables and the root key.
bool hasSchema(sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals'))"
                           " = 2 AND EXISTS(SELECT 1 FROM keys WHERE id=0)",
                           -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    bool found = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 1;
    sqlite3_finalize(statement);
    return found;
}

struct Cache {
    std::mutex lock;
    pid_t pid = 0;
    std::map<fs::path, std::weak_ptr<HiveDatabase>> open;
    std::vector<std::shared_ptr<HiveDatabase>> inherited;
};

Cache& cache()
{
    static Cache* c = new Cache; // outlives every key that static objects may still hold
    return *c;
}

} // namespace

HiveDatabase::HiveDatabase(sqlite3* db, bool writable) : m_db(db), m_writable(writable) {}

HiveDatabase::~HiveDatabase()
{
    // A connection that changed nothing leaves the log as it found it: the connection that wrote
    // checkpointed it at its own close (syncing the log and the hive), so a reader's close would
    // only sync again what is already on disk.
    if (m_writable && sqlite3_total_changes64(m_db) == 0 && !m_madeSchema)
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(m_db);
}

std::shared_ptr<HiveDatabase> HiveDatabase::open(const fs::path& file, bool mayCreate)
{
    std::error_code ec;
    sqlite3* db = nullptr;
    bool writable = true;
    bool madeSchema = false;
    int rc = SQLITE_CANTOPEN;
    if (mayCreate)
        rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite opens a file it may not write read-only without saying so: such a connection reads.
    if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") != 0)
        rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        writable = false;
        if (!fs::exists(file, ec))
            return nullptr;
        // A reader only: SQLite opens the side files that the owner keeps present read-only and
        // never creates one (the folder is not the reader's to write).
        rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    if (writable) {
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // The tables are made once; a hive that has them is not written on open.
        if (!hasSchema(db)) {
            Transaction t(db, true);
            if (t.begun() != Result::Success || sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK
                || t.commit() != Result::Success) {
                sqlite3_close_v2(db);
                return nullptr;
            }
            madeSchema = true;
        }
    }
    auto made = std::shared_ptr<HiveDatabase>(new HiveDatabase(db, writable));
    made->m_madeSchema = madeSchema;
    return made;
}

std::shared_ptr<HiveDatabase> HiveDatabase::openReadersCopy(const fs::path& file)
{
    ReadersCopy copy(file);
    FileIdentity opened;
    sqlite3* db = copy.open(opened);
    if (db == nullptr)
        return nullptr;
    auto made = std::shared_ptr<HiveDatabase>(new HiveDatabase(db, false));
    made->m_copy.emplace(std::move(copy));
    made->m_readsCopy = true;
    made->m_copyOpened = opened;
    return made;
}

Result HiveDatabase::published(Result r)
{
    // The change is in the live hive, but the other accounts go on reading the earlier copy until a
    // later change or open publishes one: the caller hears that the change did not reach them.
    if (r == Result::Success && m_copy && !m_readsCopy && !m_copy->publish(m_db))
        return Result::Failed;
    return r;
}

void HiveDatabase::followCopy()
{
    if (!m_readsCopy || !m_copy->replacedSince(m_copyOpened))
        return;
    // Keys are rows of the copy with the ids of the live hive, so the keys open in this process
    // stay valid on the newer copy. When it cannot be opened, the older one goes on serving.
    FileIdentity opened;
    if (sqlite3* db = m_copy->open(opened)) {
        sqlite3_close_v2(m_db);
        m_db = db;
        m_copyOpened = opened;
    }
}

namespace {

// Whether a status shows something nobody but the hive's owner may change.
bool ownedPrivately(const struct stat& st, uid_t owner, bool machine)
{
    bool rightOwner = machine ? paths::isSystemAccount(st.st_uid) : st.st_uid == owner;
    return rightOwner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder that holds a hive is trusted when it is a real folder of the hive's owner that nobody
// else may write: then nobody else can put, swap or link a file in it after the checks below.
bool trustedFolder(const fs::path& folder, uid_t owner, bool machine)
{
    struct stat st{};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedPrivately(st, owner, machine);
}

// The hive file or one of its side files, opened without following a link and checked on the
// open descriptor: absent, or a regular file of the hive's owner that nobody else may write.
bool trustedFileOrAbsent(const fs::path& file, uid_t owner, bool machine)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedPrivately(st, owner, machine);
    ::close(fd);
    return ok;
}

// Closes a trusted live file of the machine hive to every other account, when its files could not
// be moved out of the older layout: what another account cannot open, it cannot lock.
bool closedToOthers(const fs::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 0700) == 0);
    ::close(fd);
    return ok;
}

// Whether this process owns the machine hive's live files: the system account, when the files
// are absent or its own (root opens any). Every other process reads the owner's copy.
bool ownsMachineHive(const fs::path& file)
{
    uid_t self = geteuid();
    if (!paths::isSystemAccount(self))
        return false;
    struct stat st{};
    return self == 0 || ::lstat(file.c_str(), &st) != 0 || st.st_uid == self;
}

// Makes a missing folder with exactly MODE (the umask aside); an existing one is left as it is
// for the checks to judge.
bool makeFolder(const fs::path& folder, mode_t mode)
{
    if (::mkdir(folder.c_str(), mode) == 0)
        return ::chmod(folder.c_str(), mode) == 0;
    return errno == EEXIST;
}

bool makeParents(const fs::path& folder)
{
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec))
        return true;
    return makeParents(folder.parent_path()) && makeFolder(folder, 0755);
}

// The folders that only the hive's owner may hold, outermost first: below NSH_ROOT the user's
// home/UID and the folders under it, otherwise the hive's own folder.
std::vector<fs::path> ownedFolders(const fs::path& hiveFolder, bool machine)
{
    std::vector<fs::path> folders{hiveFolder};
    if (!machine && paths::nshRoot()) {
        fs::path home = paths::userHomeDirectory(getuid());
        for (fs::path f = hiveFolder.parent_path(); f.native().size() >= home.native().size(); f = f.parent_path()) {
            folders.insert(folders.begin(), f);
            if (f == home)
                break;
        }
    }
    return folders;
}

// Prepares the folders of a hive its owner is about to open: home/ shared like /tmp below
// NSH_ROOT, the user's folders 0700, the machine hive's 0755 (everyone reads its copy there).
bool prepareFolders(const std::vector<fs::path>& folders, bool machine)
{
    fs::path top = folders.front().parent_path();
    if (!machine && paths::nshRoot()) {
        if (!makeParents(top.parent_path()) || !makeFolder(top, 01777))
            return false;
    } else if (!makeParents(top)) {
        return false;
    }
    for (const fs::path& folder : folders) {
        if (!makeFolder(folder, machine ? 0755 : 0700))
            return false;
    }
    // The system account closes a machine-hive folder of its own that others could write (as
    // older layouts made it); what others may have put in it is checked file by file.
    struct stat st{};
    if (machine && ::lstat(folders.back().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
        && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ::chmod(folders.back().c_str(), 0755) == 0;
    return true;
}

} // namespace

std::shared_ptr<HiveDatabase> HiveDatabase::forHive(Hive hive)
{
    bool machine = hive == Hive::LocalMachine;
    fs::path file = machine ? paths::machineHive() : paths::userHive(getuid());
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.pid != getpid()) {
        // A forked child must not use its parent's connections: start afresh (and leave the
        // inherited ones alone, closing them here would disturb the parent's locks).
        for (auto& [path, weak] : c.open) {
            if (auto db = weak.lock())
                c.inherited.push_back(db);
        }
        c.open.clear();
        c.pid = getpid();
    }
    if (auto db = c.open[file].lock())
        return db;

    // Only the system account creates, writes or even opens the machine hive's live files; the
    // others read the copy it publishes, when there is one. A hive is opened only from trusted
    // folders and when every file of it that exists is its owner's and nobody else may write it:
    // a planted log or hive would otherwise feed its author's values to this process.
    uid_t owner = geteuid();
    bool reader = machine && !ownsMachineHive(file);
    std::vector<fs::path> folders = ownedFolders(file.parent_path(), machine);
    bool mayCreate = !reader && prepareFolders(folders, machine);
    for (const fs::path& folder : folders) {
        if (!trustedFolder(folder, owner, machine))
            return nullptr;
    }
    std::shared_ptr<HiveDatabase> db;
    if (reader) {
        db = openReadersCopy(file);
    } else {
        for (const char* suffix : kLiveFileSuffixes) {
            if (!trustedFileOrAbsent(file.native() + suffix, owner, machine))
                return nullptr;
        }
        // An older layout let every account open the machine hive's live files, and a process of
        // another account may still hold them and their locks: they are moved aside first. When
        // that fails, they are at least closed to whoever opens them next.
        if (machine && !leaveOlderLayout(file)) {
            for (const char* suffix : kLiveFileSuffixes) {
                if (!closedToOthers(file.native() + suffix))
                    return nullptr;
            }
        }
        mode_t previous = ::umask(077);
        db = open(file, mayCreate);
        ::umask(previous);
        // The owner publishes the copy when it made the hive, and when the last writer could not
        // (it ended between its commit and its copy, or the copy is broken or missing).
        if (db && machine && db->m_writable) {
            db->m_copy.emplace(file);
            if (db->m_madeSchema || !db->m_copy->upToDate())
                db->m_copy->publish(db->m_db);
        }
    }
    if (db)
        c.open[file] = db;
    return db;
}

Result HiveDatabase::walk(int64_t from, const std::vector<std::wstring>& components, bool create, int64_t& id,
                          std::wstring& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (create && !m_writable)
        return Result::AccessDenied;
    followCopy();
    Transaction t(m_db, create);
    if (t.begun() != Result::Success)
        return t.begun();
    if (Result r = keyExists(m_db, from); r != Result::Success)
        return r;
    int64_t current = from;
    std::wstring walked;
    bool created = false;
    for (const auto& component : components) {
        Statement find(m_db, "SELECT id, name FROM keys WHERE parent=? AND folded=?");
        find.bind(1, current);
        find.bind(2, foldedUtf8(component));
        int rc = find.step();
        std::wstring stored;
        if (rc == SQLITE_ROW) {
            current = find.integer(0);
            stored = text::fromUtf8Lenient(find.textColumn(1));
        } else if (rc == SQLITE_DONE && create) {
            Statement insert(m_db, "INSERT INTO keys(parent, name, folded) VALUES(?,?,?)");
            insert.bind(1, current);
            insert.bind(2, text::toUtf8(component));
            insert.bind(3, foldedUtf8(component));
            if (int irc = insert.step(); irc != SQLITE_DONE)
                return fromSqlite(irc);
            current = sqlite3_last_insert_rowid(m_db);
            stored = component;
            created = true;
        } else {
            return rc == SQLITE_DONE ? Result::NotFound : fromSqlite(rc);
        }
        if (!walked.empty())
            walked += L'\\';
        walked += stored;
    }
    if (created) {
        if (Result r = published(t.commit()); r != Result::Success)
            return r;
    }
    id = current;
    path = walked;
    return Result::Success;
}

Result HiveDatabase::exists(int64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    followCopy();
    return keyExists(m_db, id);
}

Result HiveDatabase::queryValue(int64_t key, const std::wstring& name, StoredValue& value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    followCopy();
    Transaction t(m_db, false);
    if (t.begun() != Result::Success)
        return t.begun();
    if (Result r = keyExists(m_db, key); r != Result::Success)
        return r;
    Statement q(m_db, "SELECT type, data FROM vals WHERE key=? AND folded=?");
    q.bind(1, key);
    q.bind(2, foldedUtf8(name));
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? Result::NotFound : fromSqlite(rc);
    value.type = static_cast<ValueType>(q.integer(0));
    value.data = q.blobColumn(1);
    return Result::Success;
}

Result HiveDatabase::setValue(int64_t key, const std::wstring& name, const StoredValue& value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_writable)
        return Result::AccessDenied;
    Transaction t(m_db, true);
    if (t.begun() != Result::Success)
        return t.begun();
    if (Result r = keyExists(m_db, key); r != Result::Success)
        return r;
    // A value set again under another case keeps the name it was created with.
    Statement upsert(m_db,
                     "INSERT INTO vals(key, name, folded, type, data) VALUES(?,?,?,?,?) "
                     "ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
    upsert.bind(1, key);
    upsert.bind(2, text::toUtf8(name));
    upsert.bind(3, foldedUtf8(name));
    upsert.bind(4, static_cast<int64_t>(value.type));
    upsert.bindBlob(5, value.data);
    if (int rc = upsert.step(); rc != SQLITE_DONE)
        return fromSqlite(rc);
    return published(t.commit());
}

// Runs one DELETE in a write transaction; NotFound when it removed nothing.
template <typename Bind>
static Result deleteWhere(sqlite3* db, const char* sql, Bind bind)
{
    Transaction t(db, true);
    if (t.begun() != Result::Success)
        return t.begun();
    Statement del(db, sql);
    bind(del);
    if (int rc = del.step(); rc != SQLITE_DONE)
        return fromSqlite(rc);
    if (sqlite3_changes(db) == 0)
        return Result::NotFound;
    return t.commit();
}

Result HiveDatabase::deleteValue(int64_t key, const std::wstring& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_writable)
        return Result::AccessDenied;
    return published(deleteWhere(m_db, "DELETE FROM vals WHERE key=? AND folded=?", [&](Statement& del) {
        del.bind(1, key);
        del.bind(2, foldedUtf8(name));
    }));
}

Result HiveDatabase::deleteKey(int64_t key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (key == 0 || !m_writable)
        return Result::AccessDenied;
    return published(deleteWhere(m_db, "DELETE FROM keys WHERE id=?", [&](Statement& del) { del.bind(1, key); }));
}

static Result names(sqlite3* db, const char* sql, int64_t key, std::vector<std::wstring>& out)
{
    Transaction t(db, false);
    if (t.begun() != Result::Success)
        return t.begun();
    if (Result r = keyExists(db, key); r != Result::Success)
        return r;
    Statement q(db, sql);
    q.bind(1, key);
    out.clear();
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back(text::fromUtf8Lenient(q.textColumn(0)));
    return rc == SQLITE_DONE ? Result::Success : fromSqlite(rc);
}

Result HiveDatabase::subKeyNames(int64_t key, std::vector<std::wstring>& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    followCopy();
    return names(m_db, "SELECT name FROM keys WHERE parent=? ORDER BY id", key, out);
}

Result HiveDatabase::valueNames(int64_t key, std::vector<std::wstring>& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    followCopy();
    return names(m_db, "SELECT name FROM vals WHERE key=? ORDER BY rowid", key, out);
}

} // namespace nsh::registry
