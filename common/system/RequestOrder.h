// The making time a show request carries from its sender to the main program, so that requests
// that reach it by different roads (one program's start, the forwarders of instances that found it
// running) are served in the order they were made: the machine's monotonic clock in nanoseconds,
// the same for every process of the machine, written as decimal ASCII digits.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The option that carries it on a program's command line: "--made NANOSECONDS".
inline constexpr const char* kMadeOption = "--made";

inline uint64_t requestMadeNow()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline std::string madeTimeText(uint64_t made)
{
    return std::to_string(made);
}

// Nothing unless TEXT is decimal digits only, one to twenty of them, that fit 64 bits.
inline std::optional<uint64_t> readMadeTime(std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t made = 0;
    auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), made);
    if (failure != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return made;
}
