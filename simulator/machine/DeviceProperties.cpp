// Device properties and device-key values, and their lasting file.
#include "simulator/machine/DeviceProperties.h"

#include "platform/text/Utf8.h"
#include "simulator/CaseText.h"

#include <fstream>
#include <sstream>

namespace nsh::simulator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps each device's properties and device-key values in memory and rewrites one JSON file after
// every accepted change. Devices and names are looked up in upper case, while the caller's
// spelling is stored beside them and written out. The two kinds of value are maps of one type, so
// a pointer to member selects which one the shared code works on. load has to come before the
// first change, or that change would write a file without the devices already stored. No lock is
// taken here, so callers on several threads must take turns.
constexpr size_t kMaxNameLength = 255;
// Bounds a value's size in set, and a binary value's decoded length when the file is read.
constexpr size_t kMaxValueBytes = 65536;

// Counts two bytes per character, two more per list string for its terminator, and a flat 4 for
// every value. The list {"ab", "c"} gives 4 + 6 + 4 = 14; the longest binary value set accepts is
// 65532 bytes.
size_t valueSize(const DeviceValue& v)
{
    size_t size = v.text.size() * 2 + v.bytes.size() + 4;
    for (const auto& s : v.strings)
        size += s.size() * 2 + 2;
    return size;
}

} // namespace

DeviceValue DeviceValue::string(std::wstring text)
{
    DeviceValue v;
    v.type = Type::String;
    v.text = std::move(text);
    return v;
}

DeviceValue DeviceValue::multiString(std::vector<std::wstring> strings)
{
    DeviceValue v;
    v.type = Type::MultiString;
    v.strings = std::move(strings);
    return v;
}

DeviceValue DeviceValue::dword(uint32_t number)
{
    DeviceValue v;
    v.type = Type::Dword;
    v.number = number;
    return v;
}

DeviceValue DeviceValue::binary(std::vector<uint8_t> bytes)
{
    DeviceValue v;
    v.type = Type::Binary;
    v.bytes = std::move(bytes);
    return v;
}

// Pairs a type tag with the value, in the form valueFromJson reads back; the tags and the digit
// case must stay the same in both.
json valueToJson(const DeviceValue& v)
{
    switch (v.type) {
    case DeviceValue::Type::String:
        return json{{"type", "sz"}, {"value", text::toUtf8(v.text)}};
    case DeviceValue::Type::MultiString: {
        json list = json::array();
        for (const auto& s : v.strings)
            list.push_back(text::toUtf8(s));
        return json{{"type", "multi_sz"}, {"value", list}};
    }
    case DeviceValue::Type::Dword:
        return json{{"type", "dword"}, {"value", v.number}};
    case DeviceValue::Type::Binary: {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        // High half first: 0x3F becomes "3f".
        for (uint8_t b : v.bytes) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return json{{"type", "binary"}, {"value", hex}};
    }
    }
    // Reached only for a type outside the enum. The null it gives is refused by valueFromJson.
    return json();
}

// Strict about shape: the tag and the JSON type must agree. out is assigned only on success, so a
// refused value leaves it as it was.
bool valueFromJson(const json& value, DeviceValue& out)
{
    // The order matters: the members are looked up on a const object, where indexing a missing key
    // is undefined.
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string() || !value.contains("value"))
        return false;
    const std::string type = value["type"];
    const json& v = value["value"];
    if (type == "sz" && v.is_string()) {
        out = DeviceValue::string(text::fromUtf8Lenient(v.get<std::string>()));
        return true;
    }
    if (type == "multi_sz" && v.is_array()) {
        std::vector<std::wstring> strings;
        // One element that is not a string refuses the whole list.
        for (const auto& s : v) {
            if (!s.is_string())
                return false;
            strings.push_back(text::fromUtf8Lenient(s.get<std::string>()));
        }
        out = DeviceValue::multiString(std::move(strings));
        return true;
    }
    // Negative numbers and fractions are not unsigned and are refused. The range is checked before
    // the cast, so 4294967296 fails instead of turning into 0.
    if (type == "dword" && v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull) {
        out = DeviceValue::dword(static_cast<uint32_t>(v.get<uint64_t>()));
        return true;
    }
    if (type == "binary" && v.is_string()) {
        const std::string hex = v;
        // Two digits make a byte, so an odd count is malformed. The size is checked before any
        // byte is decoded.
        if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxValueBytes)
            return false;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            // Gives -1 for any other character, upper-case hex digits included. "3f" decodes as 3
            // << 4 | 15 = 63.
            auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
            int high = digit(hex[i]), low = digit(hex[i + 1]);
            if (high < 0 || low < 0)
                return false;
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        out = DeviceValue::binary(std::move(bytes));
        return true;
    }
    return false;
}

DeviceProperties::DeviceProperties(fs::path file) : m_file(std::move(file)) {}

// Replaces everything in memory. A file that does not exist is an empty store and succeeds; one
// that exists but cannot be opened is an error.
bool DeviceProperties::load(std::string& error)
{
    m_devices.clear();
    std::ifstream in(m_file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (fs::exists(m_file, ec)) {
            error = m_file.string() + ": the device properties cannot be read";
            return false;
        }
        return true;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text comes back as a discarded value, which is tested
    // below.
    json document = json::parse(text.str(), nullptr, false);
    // Clears the devices read so far, so a failed load never leaves half a file in memory, and
    // returns false for the caller to pass on.
    auto bad = [&](const std::string& why) {
        error = m_file.string() + ": the device properties cannot be read (" + why + ")";
        m_devices.clear();
        return false;
    };
    if (document.is_discarded() || !document.is_object() || !document.contains("devices") || !document["devices"].is_object())
        return bad("not a devices object");
    for (const auto& [id, device] : document["devices"].items()) {
        if (!device.is_object())
            return bad(id);
        Device entry;
        entry.instanceId = text::fromUtf8Lenient(id);
        // Each pass pairs one map of Device with its field in the file. Either field may be
        // absent, which leaves that map empty.
        for (auto [member, field] : {std::pair{&Device::properties, "properties"}, std::pair{&Device::keyValues, "deviceKey"}}) {
            if (!device.contains(field))
                continue;
            if (!device[field].is_object())
                return bad(id + "." + field);
            for (const auto& [name, value] : device[field].items()) {
                DeviceValue parsed;
                if (name.empty() || name.size() > kMaxNameLength || !valueFromJson(value, parsed))
                    return bad(id + "." + field + "." + name);
                (entry.*member)[upperText(name)] = {name, parsed};
            }
        }
        // Identifiers that differ only in case share this key, and the one read later replaces the
        // earlier.
        m_devices[upperText(entry.instanceId)] = std::move(entry);
    }
    return true;
}

// Writes the whole store each time, to a temporary file that then takes the real one's place.
bool DeviceProperties::save()
{
    json devices = json::object();
    for (const auto& [key, device] : m_devices) {
        json entry = json::object();
        for (auto [member, field] : {std::pair{&Device::properties, "properties"}, std::pair{&Device::keyValues, "deviceKey"}}) {
            json values = json::object();
            for (const auto& [upper, named] : device.*member)
                values[named.first] = valueToJson(named.second);
            // Empty maps are left out, which load reads back as empty. A device whose values are
            // all gone still keeps its own entry.
            if (!values.empty())
                entry[field] = values;
        }
        devices[text::toUtf8(device.instanceId)] = entry;
    }
    std::error_code ec;
    // The result is not tested here: without the directory the write below fails and save returns
    // false.
    fs::create_directories(m_file.parent_path(), ec);
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and a reader finds either the old file or the new one.
    fs::path temporary = m_file;
    temporary += ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json{{"devices", devices}}.dump(2) << '\n';
        if (!out)
            return false;
    }
    fs::rename(temporary, m_file, ec);
    return !ec;
}

// The pointer leads into m_devices and must not be kept across a load.
const DeviceProperties::Device* DeviceProperties::find(const std::wstring& instanceId) const
{
    auto it = m_devices.find(upperText(instanceId));
    return it == m_devices.end() ? nullptr : &it->second;
}

// The limits are checked before the map is indexed, since indexing adds a device that is not there
// yet; a refused call therefore leaves no entry behind.
bool DeviceProperties::set(Values Device::*values, const std::wstring& instanceId, const std::string& name, const DeviceValue& value)
{
    if (instanceId.empty() || instanceId.size() > 512 || name.empty() || name.size() > kMaxNameLength
        || valueSize(value) > kMaxValueBytes)
        return false;
    Device& device = m_devices[upperText(instanceId)];
    // The device keeps the spelling of its first set, whereas a value's name takes the spelling of
    // the latest.
    if (device.instanceId.empty())
        device.instanceId = instanceId;
    (device.*values)[upperText(name)] = {name, value};
    return save();
}

// When nothing was erased the file is not rewritten. False means that either there was nothing to
// remove or the save failed.
bool DeviceProperties::remove(Values Device::*values, const std::wstring& instanceId, const std::string& name)
{
    auto it = m_devices.find(upperText(instanceId));
    if (it == m_devices.end() || (it->second.*values).erase(upperText(name)) == 0)
        return false;
    return save();
}

// Returns a copy. An unknown device and an unknown name both give nullopt.
std::optional<DeviceValue> DeviceProperties::property(const std::wstring& instanceId, const std::string& name) const
{
    const Device* device = find(instanceId);
    if (!device)
        return std::nullopt;
    auto it = device->properties.find(upperText(name));
    return it == device->properties.end() ? std::nullopt : std::optional<DeviceValue>(it->second.second);
}

bool DeviceProperties::setProperty(const std::wstring& instanceId, const std::string& name, const DeviceValue& value)
{
    return set(&Device::properties, instanceId, name, value);
}

// Drops the result of remove, so unlike with removeKeyValue the caller does not learn whether the
// property was there.
void DeviceProperties::removeProperty(const std::wstring& instanceId, const std::string& name)
{
    remove(&Device::properties, instanceId, name);
}

std::optional<DeviceValue> DeviceProperties::keyValue(const std::wstring& instanceId, const std::string& name) const
{
    const Device* device = find(instanceId);
    if (!device)
        return std::nullopt;
    auto it = device->keyValues.find(upperText(name));
    return it == device->keyValues.end() ? std::nullopt : std::optional<DeviceValue>(it->second.second);
}

bool DeviceProperties::setKeyValue(const std::wstring& instanceId, const std::string& name, const DeviceValue& value)
{
    return set(&Device::keyValues, instanceId, name, value);
}

bool DeviceProperties::removeKeyValue(const std::wstring& instanceId, const std::string& name)
{
    return remove(&Device::keyValues, instanceId, name);
}

// Gives the names as last spelled by set or the file, not their upper-case keys; an unknown device
// gives an empty list.
std::vector<std::string> DeviceProperties::keyValueNames(const std::wstring& instanceId) const
{
    std::vector<std::string> names;
    if (const Device* device = find(instanceId))
        for (const auto& [upper, named] : device->keyValues)
            names.push_back(named.first);
    return names;
}

// A known device gets both fields even when they are empty, unlike in save; an unknown one gives
// an empty object.
json DeviceProperties::describe(const std::wstring& instanceId) const
{
    json result = json::object();
    const Device* device = find(instanceId);
    if (!device)
        return result;
    for (auto [member, field] : {std::pair{&Device::properties, "properties"}, std::pair{&Device::keyValues, "deviceKey"}}) {
        json values = json::object();
        for (const auto& [upper, named] : device->*member)
            values[named.first] = valueToJson(named.second);
        result[field] = values;
    }
    return result;
}

} // namespace nsh::simulator
