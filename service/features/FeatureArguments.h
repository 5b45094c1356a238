// The readings of the USB features' command arguments and their answer codes: a flag is "1" or
// "0", minutes an unsigned decimal number; anything else is refused, and the command then ends
// without an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace featureArguments {

// FeatureResultCode: done or supported, failed, not supported.
inline constexpr const char* kDone = "0";
inline constexpr const char* kFailed = "1";
inline constexpr const char* kNotSupported = "2";

inline std::optional<bool> flag(const std::string& text)
{
    if (text == "1")
        return true;
    if (text == "0")
        return false;
    return std::nullopt;
}

inline std::optional<uint32_t> unsignedNumber(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace featureArguments
