// Typed registry values on the setup wire.
#include "platform/setup/SetupWire.h"

#include "platform/device/SimulatorWire.h"
#include "platform/text/Utf8.h"

namespace nsh::setup::wire {

using nlohmann::json;
using registry::Value;
using registry::ValueType;

// Turns a typed registry value into a JSON object and back. encodeValue writes the numeric type
// and a payload field, "string", "dword", "multi" or "binary"; decodeValue reads the type first
// and lets it choose which payload field to require. The two must agree on these keys. Size limits
// are enforced on decoding, where a value past them yields nothing rather than a shortened value.
json encodeValue(const Value& value)
{
    json j{{"type", static_cast<uint32_t>(value.type())}};
    if (const auto* s = value.asString())
        j["string"] = text::toUtf8(*s);
    else if (const auto* d = value.asDWord())
        j["dword"] = *d;
    else if (const auto* m = value.asMultiString()) {
        // Starting from an array keeps an empty list as [], which decodeValue needs: a default
        // json would be null and fail its is_array test.
        json list = json::array();
        for (const auto& entry : *m)
            list.push_back(text::toUtf8(entry));
        j["multi"] = list;
    } else if (const auto* b = value.asBinary())
        j["binary"] = device::wire::toHex(*b);
    return j;
}

std::optional<Value> decodeValue(const json& j)
{
    uint32_t type = 0;
    if (!device::wire::getU32(j, "type", type))
        return std::nullopt;
    std::string text;
    switch (static_cast<ValueType>(type)) {
    case ValueType::String:
        if (!device::wire::getString(j, "string", text) || text.size() > kMaxValueBytes)
            return std::nullopt;
        return Value::string(text::fromUtf8Lenient(text));
    case ValueType::DWord: {
        uint32_t number = 0;
        if (!device::wire::getU32(j, "dword", number))
            return std::nullopt;
        return Value::dword(number);
    }
    case ValueType::MultiString: {
        if (!j.contains("multi") || !j["multi"].is_array() || j["multi"].size() > 4096)
            return std::nullopt;
        std::vector<std::wstring> entries;
        // Counts UTF-8 bytes over all entries before conversion: with three entries of 30000 bytes
        // the sum reaches 90000 and the third is refused before it is copied, as the limit is
        // 65536.
        size_t total = 0;
        for (const auto& entry : j["multi"]) {
            if (!entry.is_string())
                return std::nullopt;
            total += entry.get_ref<const std::string&>().size();
            if (total > kMaxValueBytes)
                return std::nullopt;
            entries.push_back(text::fromUtf8Lenient(entry.get<std::string>()));
        }
        return Value::multiString(std::move(entries));
    }
    case ValueType::Binary: {
        std::vector<uint8_t> bytes;
        if (!device::wire::getBytes(j, "binary", kMaxValueBytes, bytes))
            return std::nullopt;
        return Value::binary(std::move(bytes));
    }
    }
    return std::nullopt;
}

} // namespace nsh::setup::wire
