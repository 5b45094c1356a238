// Little-endian reads and writes into the byte buffers of control requests, bounded by the
// buffer's size.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace nsh::simulator {

inline void putU8(std::vector<uint8_t>& b, size_t at, uint8_t v)
{
    if (at < b.size())
        b[at] = v;
}

inline void putU16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    for (size_t i = 0; i < 2; ++i)
        putU8(b, at + i, static_cast<uint8_t>(v >> (8 * i)));
}

inline void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        putU8(b, at + i, static_cast<uint8_t>(v >> (8 * i)));
}

inline void putU64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    for (size_t i = 0; i < 8; ++i)
        putU8(b, at + i, static_cast<uint8_t>(v >> (8 * i)));
}

inline void putBytes(std::vector<uint8_t>& b, size_t at, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        putU8(b, at + i, data[i]);
}

// Reads give 0 past the end; callers check sizes first where a short buffer is an error.
inline uint8_t getU8(const std::vector<uint8_t>& b, size_t at) { return at < b.size() ? b[at] : 0; }

inline uint16_t getU16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(getU8(b, at) | getU8(b, at + 1) << 8);
}

inline uint32_t getU32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(getU8(b, at + i)) << (8 * i);
    return v;
}

inline uint64_t getU64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(getU8(b, at + i)) << (8 * i);
    return v;
}

} // namespace nsh::simulator
