// Typed registry values and the results of registry operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::registry {

enum class Hive { CurrentUser, LocalMachine };

// The value types the suite stores, numbered as on Windows.
enum class ValueType : uint32_t {
    String = 1,      // REG_SZ
    Binary = 3,      // REG_BINARY
    DWord = 4,       // REG_DWORD
    MultiString = 7, // REG_MULTI_SZ
};

enum class Result {
    Success,
    NotFound,
    AccessDenied,
    InvalidName, // a key component that is empty, too long or holds control characters
    WrongType,   // a typed query on a value of another type
    Failed,      // the hive could not be read or written
};

// The Windows error number that stands for a result in log lines (ERROR_SUCCESS, ...).
uint32_t windowsError(Result result);
const char* describe(Result result);

// One value: its type and the data of that type.
class Value {
public:
    Value() = default;
    static Value string(std::wstring text)
    {
        Value v(ValueType::String);
        v.m_string = std::move(text);
        return v;
    }
    static Value binary(std::vector<uint8_t> bytes)
    {
        Value v(ValueType::Binary);
        v.m_binary = std::move(bytes);
        return v;
    }
    static Value dword(uint32_t number)
    {
        Value v(ValueType::DWord);
        v.m_dword = number;
        return v;
    }
    static Value multiString(std::vector<std::wstring> texts)
    {
        Value v(ValueType::MultiString);
        v.m_multiString = std::move(texts);
        return v;
    }

    ValueType type() const { return m_type; }
    // The data when the value has that type, otherwise null.
    const std::wstring* asString() const { return m_type == ValueType::String ? &m_string : nullptr; }
    const std::vector<uint8_t>* asBinary() const { return m_type == ValueType::Binary ? &m_binary : nullptr; }
    const uint32_t* asDWord() const { return m_type == ValueType::DWord ? &m_dword : nullptr; }
    const std::vector<std::wstring>* asMultiString() const
    {
        return m_type == ValueType::MultiString ? &m_multiString : nullptr;
    }

    bool operator==(const Value&) const = default;

private:
    explicit Value(ValueType type) : m_type(type) {}

    ValueType m_type = ValueType::String;
    std::wstring m_string;
    std::vector<uint8_t> m_binary;
    uint32_t m_dword = 0;
    std::vector<std::wstring> m_multiString;
};

} // namespace nsh::registry
