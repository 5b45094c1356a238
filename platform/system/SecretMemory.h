// Wiping secrets (passwords, password blocks) held in memory once their last use has passed, in
// a way the compiler keeps: a plain store to memory that is never read again may be dropped.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string.h>

namespace nsh::system {

inline void wipeBytes(void* data, size_t size)
{
    if (size > 0)
        ::explicit_bzero(data, size);
}

template <class Byte, size_t N>
void wipeBytes(std::array<Byte, N>& block)
{
    wipeBytes(block.data(), sizeof block);
}

// Overwrites every byte of the text's buffer with zeros and empties it.
inline void wipeSecret(std::string& secret)
{
    wipeBytes(secret.data(), secret.size());
    secret.clear();
}

} // namespace nsh::system
