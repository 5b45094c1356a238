// An open registry key of the HKCU or HKLM hive. Keys are paths of components separated by "\";
// key and value names compare case-insensitively and keep the case they were created with.
#pragma once

#include "platform/registry/RegistryValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::registry {

class HiveDatabase;

enum class Access { Read, ReadWrite };

class RegistryKey {
public:
    RegistryKey() = default;

    // Opens an existing key (an empty path is the hive's root). NotFound when a component is
    // missing; AccessDenied when write access is asked of a hive this account may only read.
    static Result open(Hive hive, std::wstring_view path, Access access, RegistryKey& key);
    // Opens a key, creating it and every missing parent.
    static Result create(Hive hive, std::wstring_view path, RegistryKey& key);

    // The same, relative to this key.
    Result openSubKey(std::wstring_view path, Access access, RegistryKey& key) const;
    Result createSubKey(std::wstring_view path, RegistryKey& key) const;

    bool isOpen() const { return m_database != nullptr; }
    Hive hive() const { return m_hive; }
    // The key's path from the hive's root, in the case stored for each component.
    const std::wstring& path() const { return m_path; }

    Result queryValue(std::wstring_view name, Value& value) const;
    Result queryString(std::wstring_view name, std::wstring& text) const;
    Result queryDWord(std::wstring_view name, uint32_t& number) const;
    Result queryMultiString(std::wstring_view name, std::vector<std::wstring>& texts) const;
    bool hasValue(std::wstring_view name) const;

    Result setValue(std::wstring_view name, const Value& value);
    Result setString(std::wstring_view name, std::wstring_view text);
    Result setDWord(std::wstring_view name, uint32_t number);
    Result setMultiString(std::wstring_view name, const std::vector<std::wstring>& texts);
    Result setBinary(std::wstring_view name, const std::vector<uint8_t>& bytes);

    Result deleteValue(std::wstring_view name);
    // Deletes the subkey at PATH with all its subkeys and values.
    Result deleteSubKeyTree(std::wstring_view path);

    // Names of the direct subkeys and of the values, in the order they were created.
    Result enumSubKeys(std::vector<std::wstring>& names) const;
    Result enumValues(std::vector<std::wstring>& names) const;

    // Deletes a key tree given from the hive's root; the root itself cannot be deleted.
    static Result deleteKeyTree(Hive hive, std::wstring_view path);

    // A key component is refused when empty, longer than 255 characters or holding a control
    // character; callers that turn outside data into key names check with this first.
    static bool isValidKeyName(std::wstring_view component);

private:
    RegistryKey(std::shared_ptr<HiveDatabase> database, Hive hive, int64_t id, std::wstring path, bool writable);
    Result resolve(std::wstring_view path, bool create, Access access, RegistryKey& key) const;

    std::shared_ptr<HiveDatabase> m_database;
    Hive m_hive = Hive::CurrentUser;
    int64_t m_id = 0;
    std::wstring m_path;
    bool m_writable = false;
};

} // namespace nsh::registry
