// Writable device properties (FriendlyName, UpperFilters ...) and device-key values (the values a
// co-installer keeps in a device's hardware key) by device instance identifier, kept in one JSON
// file under the machine folder and written atomically at each change. A file that cannot be read
// stops the machine's start and is left as it is. Guarded by the machine lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nsh::simulator {

// A typed value, as the registry types them: REG_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY.
struct DeviceValue {
    enum class Type { String, MultiString, Dword, Binary };
    Type type = Type::String;
    std::wstring text;
    std::vector<std::wstring> strings;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;

    static DeviceValue string(std::wstring text);
    static DeviceValue multiString(std::vector<std::wstring> strings);
    static DeviceValue dword(uint32_t number);
    static DeviceValue binary(std::vector<uint8_t> bytes);
    bool operator==(const DeviceValue&) const = default;
};

nlohmann::json valueToJson(const DeviceValue& value);
bool valueFromJson(const nlohmann::json& value, DeviceValue& out);

class DeviceProperties {
public:
    explicit DeviceProperties(std::filesystem::path file);

    bool load(std::string& error);

    std::optional<DeviceValue> property(const std::wstring& instanceId, const std::string& name) const;
    bool setProperty(const std::wstring& instanceId, const std::string& name, const DeviceValue& value);
    void removeProperty(const std::wstring& instanceId, const std::string& name);

    std::optional<DeviceValue> keyValue(const std::wstring& instanceId, const std::string& name) const;
    bool setKeyValue(const std::wstring& instanceId, const std::string& name, const DeviceValue& value);
    bool removeKeyValue(const std::wstring& instanceId, const std::string& name);
    std::vector<std::string> keyValueNames(const std::wstring& instanceId) const;

    nlohmann::json describe(const std::wstring& instanceId) const;

private:
    // By upper-case name: the name as written and its value.
    using Values = std::map<std::string, std::pair<std::string, DeviceValue>>;
    struct Device {
        std::wstring instanceId;
        Values properties;
        Values keyValues;
    };
    bool save();
    const Device* find(const std::wstring& instanceId) const;
    bool set(Values Device::*values, const std::wstring& instanceId, const std::string& name, const DeviceValue& value);
    bool remove(Values Device::*values, const std::wstring& instanceId, const std::string& name);

    std::filesystem::path m_file;
    std::map<std::wstring, Device> m_devices; // by upper-case instance identifier
};

} // namespace nsh::simulator
