// One hive's SQLite database, shared by the keys of this process that are open in it. Every
// operation runs under the hive's lock and in its own transaction, so several threads and several
// processes may use one hive at once and never see a half-written change. The machine hive's live
// database is its owner's alone; the other accounts read the copy its owner publishes beside it.
#pragma once

#include "platform/registry/ReadersCopy.h"
#include "platform/registry/RegistryValue.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace nsh::registry {

struct StoredValue {
    ValueType type;
    std::vector<uint8_t> data;
};

class HiveDatabase {
public:
    // The database of a hive for the calling process; nothing when it cannot be opened at all.
    static std::shared_ptr<HiveDatabase> forHive(Hive hive);

    ~HiveDatabase();
    HiveDatabase(const HiveDatabase&) = delete;
    HiveDatabase& operator=(const HiveDatabase&) = delete;

    bool writable() const { return m_writable; }

    // Walks the components below a key, creating the missing ones when asked. On success ID and
    // PATH name the last component.
    Result walk(int64_t from, const std::vector<std::wstring>& components, bool create, int64_t& id,
                std::wstring& path);
    Result exists(int64_t id);

    Result queryValue(int64_t key, const std::wstring& name, StoredValue& value);
    Result setValue(int64_t key, const std::wstring& name, const StoredValue& value);
    Result deleteValue(int64_t key, const std::wstring& name);
    Result deleteKey(int64_t key);
    Result subKeyNames(int64_t key, std::vector<std::wstring>& names);
    Result valueNames(int64_t key, std::vector<std::wstring>& names);

private:
    HiveDatabase(sqlite3* db, bool writable);
    static std::shared_ptr<HiveDatabase> open(const std::filesystem::path& file, bool mayCreate);
    // The machine hive for an account that is not its owner: a reader of the owner's copy.
    static std::shared_ptr<HiveDatabase> openReadersCopy(const std::filesystem::path& file);

    // After a committed change (R is the commit's result): the machine hive's owner replaces the
    // readers' copy, so every reader that asks after the change returns finds it. Failed when the
    // copy could not be replaced (the change stays in the live hive).
    Result published(Result r);
    // A reader of the copy moves to the newest copy its owner published.
    void followCopy();

    sqlite3* m_db;
    bool m_writable;
    // This connection made the hive's tables (a write the close must checkpoint).
    bool m_madeSchema = false;
    // The machine hive's readers' copy: published by the owner's connections, read by the others'.
    std::optional<ReadersCopy> m_copy;
    bool m_readsCopy = false;
    FileIdentity m_copyOpened;
    std::mutex m_lock;
};

} // namespace nsh::registry
