// Registry keys: path checks and value encoding on top of the hive databases.
#include "platform/registry/RegistryKey.h"

#include "platform/registry/HiveDatabase.h"
#include "platform/text/Utf8.h"

#include <cstring>

namespace nsh::registry {

// Turns backslash-separated key paths into key ids of a hive database, and typed values into the
// bytes kept under those ids. Opening and creating, from the hive's root or from another key, end
// in resolve, which splits and checks the path, tests that the hive can be written when that is
// asked, walks the database and fills in a key with the shared database, the id, the path and a
// write flag. Later calls pass that id to the database, and those that change something test the
// flag first. A default-constructed key has no database, so its queries and changes answer
// NotFound.
uint32_t windowsError(Result result)
{
    switch (result) {
    case Result::Success: return 0;      // ERROR_SUCCESS
    case Result::NotFound: return 2;     // ERROR_FILE_NOT_FOUND
    case Result::AccessDenied: return 5; // ERROR_ACCESS_DENIED
    case Result::InvalidName: return 161; // ERROR_BAD_PATHNAME
    case Result::WrongType: return 13;   // ERROR_INVALID_DATA
    case Result::Failed: return 1009;    // ERROR_BADDB
    }
    return 1009;
}

const char* describe(Result result)
{
    switch (result) {
    case Result::Success: return "success";
    case Result::NotFound: return "not found";
    case Result::AccessDenied: return "access denied";
    case Result::InvalidName: return "invalid key name";
    case Result::WrongType: return "wrong value type";
    case Result::Failed: return "hive not readable or writable";
    }
    return "unknown";
}

namespace {

// Stored forms: text as UTF-8, a DWORD as four little-endian bytes, a multi-string as UTF-8
// strings each ended by a zero byte.
StoredValue encode(const Value& value)
{
    StoredValue stored{value.type(), {}};
    auto appendText = [&](const std::wstring& text) {
        std::string utf8 = text::toUtf8(text);
        stored.data.insert(stored.data.end(), utf8.begin(), utf8.end());
    };
    if (const auto* s = value.asString()) {
        appendText(*s);
    } else if (const auto* b = value.asBinary()) {
        stored.data = *b;
    } else if (const auto* d = value.asDWord()) {
        // Lowest byte first: 0x12345678 is stored as 78 56 34 12, whatever the byte order of the
        // machine.
        for (int i = 0; i < 4; ++i)
            stored.data.push_back(static_cast<uint8_t>(*d >> (8 * i)));
    } else if (const auto* m = value.asMultiString()) {
        // The list a, bc becomes the bytes 61 00 62 63 00. An empty list stores no bytes, which
        // decode turns back into an empty list.
        for (const auto& s : *m) {
            appendText(s);
            stored.data.push_back(0);
        }
    }
    return stored;
}

// Leaves VALUE untouched and returns false for a DWORD that is not four bytes long or a type
// number outside the four known ones; queryValue reports that as Failed.
bool decode(const StoredValue& stored, Value& value)
{
    const auto& d = stored.data;
    std::string_view bytes(reinterpret_cast<const char*>(d.data()), d.size());
    switch (stored.type) {
    case ValueType::String:
        value = Value::string(text::fromUtf8Lenient(bytes));
        return true;
    case ValueType::Binary:
        value = Value::binary(d);
        return true;
    case ValueType::DWord: {
        if (d.size() != 4)
            return false;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<uint32_t>(d[i]) << (8 * i);
        value = Value::dword(n);
        return true;
    }
    case ValueType::MultiString: {
        std::vector<std::wstring> texts;
        size_t start = 0;
        // With 61 00 62 63 00 the zero at 1 ends a and moves start to 2, the zero at 4 ends bc and
        // moves start to 5, the size, so nothing is left over.
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\0') {
                texts.push_back(text::fromUtf8Lenient(bytes.substr(start, i - start)));
                start = i + 1;
            }
        }
        // A last string without its zero byte is still kept.
        if (start < bytes.size())
            texts.push_back(text::fromUtf8Lenient(bytes.substr(start)));
        value = Value::multiString(std::move(texts));
        return true;
    }
    }
    return false;
}

// Splits a key path at "\"; an empty path is the key itself. Any refused component refuses the
// whole path.
bool splitPath(std::wstring_view path, std::vector<std::wstring>& components)
{
    components.clear();
    if (path.empty())
        return true;
    size_t start = 0;
    // For a\b the first turn takes a and sets start to 2; the second finds no further separator,
    // takes b and ends. A leading, doubled or trailing separator yields an empty component, which
    // isValidKeyName refuses.
    while (true) {
        size_t end = path.find(L'\\', start);
        std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
        if (!RegistryKey::isValidKeyName(part))
            return false;
        components.emplace_back(part);
        if (end == std::wstring_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

bool RegistryKey::isValidKeyName(std::wstring_view component)
{
    if (component.empty() || component.size() > 255)
        return false;
    for (wchar_t c : component) {
        // Refuses the control ranges 0x00-0x1F, 0x7F and 0x80-0x9F. splitPath never passes a
        // separator, but other callers may, and a name holding one would be read as two
        // components.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == L'\\')
            return false;
    }
    return true;
}

RegistryKey::RegistryKey(std::shared_ptr<HiveDatabase> database, Hive hive, int64_t id, std::wstring path, bool writable)
    : m_database(std::move(database)), m_hive(hive), m_id(id), m_path(std::move(path)), m_writable(writable)
{
}

Result RegistryKey::open(Hive hive, std::wstring_view path, Access access, RegistryKey& key)
{
    auto database = HiveDatabase::forHive(hive);
    // Without a database a request to write is answered as denied and a request to read as not
    // found.
    if (!database)
        return access == Access::ReadWrite ? Result::AccessDenied : Result::NotFound;
    RegistryKey root(database, hive, 0, L"", database->writable());
    return root.resolve(path, false, access, key);
}

Result RegistryKey::create(Hive hive, std::wstring_view path, RegistryKey& key)
{
    auto database = HiveDatabase::forHive(hive);
    if (!database)
        return Result::AccessDenied;
    RegistryKey root(database, hive, 0, L"", database->writable());
    // Creation asks for write access, so it is denied on a read-only hive even when the key
    // already exists.
    return root.resolve(path, true, Access::ReadWrite, key);
}

Result RegistryKey::openSubKey(std::wstring_view path, Access access, RegistryKey& key) const
{
    return resolve(path, false, access, key);
}

Result RegistryKey::createSubKey(std::wstring_view path, RegistryKey& key) const
{
    return resolve(path, true, Access::ReadWrite, key);
}

// KEY is assigned only on success, after PATH has been used, so a caller may pass the key it
// starts from as KEY too.
Result RegistryKey::resolve(std::wstring_view path, bool create, Access access, RegistryKey& key) const
{
    if (!m_database)
        return Result::NotFound;
    std::vector<std::wstring> components;
    if (!splitPath(path, components))
        return Result::InvalidName;
    bool wantWrite = create || access == Access::ReadWrite;
    // Tested before the walk, so a missing key asked for with write access on a read-only hive
    // gives AccessDenied, not NotFound.
    if (wantWrite && !m_database->writable())
        return Result::AccessDenied;
    int64_t id = 0;
    std::wstring walked;
    Result r = m_database->walk(m_id, components, create, id, walked);
    if (r != Result::Success)
        return r;
    // From Software with walked Nsh\App this gives Software\Nsh\App. At the root m_path is empty
    // and no separator is put in front; an empty walked leaves the path as it is.
    std::wstring full = m_path;
    if (!walked.empty()) {
        if (!full.empty())
            full += L'\\';
        full += walked;
    }
    // The write flag follows this request, not the parent's flag: a key opened for reading can
    // hand out a writable subkey when the hive is writable.
    key = RegistryKey(m_database, m_hive, id, std::move(full), wantWrite);
    return Result::Success;
}

Result RegistryKey::queryValue(std::wstring_view name, Value& value) const
{
    if (!m_database)
        return Result::NotFound;
    StoredValue stored;
    Result r = m_database->queryValue(m_id, std::wstring(name), stored);
    if (r != Result::Success)
        return r;
    // Bytes that do not fit their stored type count as a hive failure; WrongType is kept for the
    // typed queries.
    return decode(stored, value) ? Result::Success : Result::Failed;
}

template <typename T, typename Get>
static Result queryTyped(const RegistryKey& key, std::wstring_view name, T& out, Get get)
{
    Value value;
    Result r = key.queryValue(name, value);
    if (r != Result::Success)
        return r;
    // GET returns a pointer into the local value, null when the type differs, so the data is
    // copied out before the value goes away. OUT stays unchanged on failure.
    const T* typed = get(value);
    if (!typed)
        return Result::WrongType;
    out = *typed;
    return Result::Success;
}

Result RegistryKey::queryString(std::wstring_view name, std::wstring& text) const
{
    return queryTyped(*this, name, text, [](const Value& v) { return v.asString(); });
}

Result RegistryKey::queryDWord(std::wstring_view name, uint32_t& number) const
{
    return queryTyped(*this, name, number, [](const Value& v) { return v.asDWord(); });
}

Result RegistryKey::queryMultiString(std::wstring_view name, std::vector<std::wstring>& texts) const
{
    return queryTyped(*this, name, texts, [](const Value& v) { return v.asMultiString(); });
}

// Fetches and decodes the whole value, so false also covers a read failure or undecodable data,
// not just a missing name.
bool RegistryKey::hasValue(std::wstring_view name) const
{
    Value value;
    return queryValue(name, value) == Result::Success;
}

Result RegistryKey::setValue(std::wstring_view name, const Value& value)
{
    if (!m_database)
        return Result::NotFound;
    if (!m_writable)
        return Result::AccessDenied;
    return m_database->setValue(m_id, std::wstring(name), encode(value));
}

Result RegistryKey::setString(std::wstring_view name, std::wstring_view text)
{
    return setValue(name, Value::string(std::wstring(text)));
}

Result RegistryKey::setDWord(std::wstring_view name, uint32_t number)
{
    return setValue(name, Value::dword(number));
}

Result RegistryKey::setMultiString(std::wstring_view name, const std::vector<std::wstring>& texts)
{
    return setValue(name, Value::multiString(texts));
}

Result RegistryKey::setBinary(std::wstring_view name, const std::vector<uint8_t>& bytes)
{
    return setValue(name, Value::binary(bytes));
}

Result RegistryKey::deleteValue(std::wstring_view name)
{
    if (!m_database)
        return Result::NotFound;
    if (!m_writable)
        return Result::AccessDenied;
    return m_database->deleteValue(m_id, std::wstring(name));
}

Result RegistryKey::deleteSubKeyTree(std::wstring_view path)
{
    if (!m_database)
        return Result::NotFound;
    if (!m_writable)
        return Result::AccessDenied;
    // An empty path would resolve to this key itself. deleteKeyTree calls this on the root, so the
    // check also keeps the root from being deleted.
    if (path.empty())
        return Result::InvalidName;
    RegistryKey sub;
    Result r = resolve(path, false, Access::ReadWrite, sub);
    if (r != Result::Success)
        return r;
    return m_database->deleteKey(sub.m_id);
}

Result RegistryKey::deleteKeyTree(Hive hive, std::wstring_view path)
{
    RegistryKey root;
    Result r = open(hive, L"", Access::ReadWrite, root);
    if (r != Result::Success)
        return r;
    return root.deleteSubKeyTree(path);
}

Result RegistryKey::enumSubKeys(std::vector<std::wstring>& names) const
{
    if (!m_database)
        return Result::NotFound;
    return m_database->subKeyNames(m_id, names);
}

Result RegistryKey::enumValues(std::vector<std::wstring>& names) const
{
    if (!m_database)
        return Result::NotFound;
    return m_database->valueNames(m_id, names);
}

} // namespace nsh::registry
