// Typed registry values and the results of registry operations.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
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

class Value {
public:
    using Data = std::variant<std::wstring, std::vector<uint8_t>, uint32_t, std::vector<std::wstring>>;

    Value() : m_data(std::wstring()) {}
    static Value string(std::wstring text) { return Value(Data(std::move(text))); }
    static Value binary(std::vector<uint8_t> bytes) { return Value(Data(std::move(bytes))); }
    static Value dword(uint32_t number) { return Value(Data(number)); }
    static Value multiString(std::vector<std::wstring> texts) { return Value(Data(std::move(texts))); }

    ValueType type() const;
    const std::wstring* asString() const { return std::get_if<std::wstring>(&m_data); }
    const std::vector<uint8_t>* asBinary() const { return std::get_if<std::vector<uint8_t>>(&m_data); }
    const uint32_t* asDWord() const { return std::get_if<uint32_t>(&m_data); }
    const std::vector<std::wstring>* asMultiString() const { return std::get_if<std::vector<std::wstring>>(&m_data); }

    bool operator==(const Value&) const = default;

private:
    explicit Value(Data data) : m_data(std::move(data)) {}
    Data m_data;
};

} // namespace nsh::registry
