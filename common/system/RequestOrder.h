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
#include <vector>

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

// A request's words on a started program's command line gain "--made NANOSECONDS" when it has a
// making time.
inline void appendMadeOption(std::vector<std::string>& words, std::optional<uint64_t> made)
{
    if (!made)
        return;
    words.push_back(kMadeOption);
    words.push_back(madeTimeText(*made));
}

// A window message's payload (the identifier and its NUL) gains the making time's digits and a
// NUL when the request has one; a receiver that reads only the identifier stops before it.
template <class Bytes>
void appendMadeTime(Bytes& payload, std::optional<uint64_t> made)
{
    if (!made)
        return;
    const std::string text = madeTimeText(*made);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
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
