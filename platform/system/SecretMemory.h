// Wiping secrets (passwords, password blocks) held in memory once their last use has passed, in
// a way the compiler keeps: a plain store to memory that is never read again may be dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string.h>
#include <vector>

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

// Wipes the byte buffers it names when its scope ends, whichever way it ends: for a function
// that may hold a secret in them and returns from several places. Nothing is wiped when OFF.
class WipedAtExit {
public:
    WipedAtExit(bool on, std::initializer_list<std::vector<uint8_t>*> buffers) : m_on(on)
    {
        for (auto* buffer : buffers)
            if (m_count < m_buffers.size())
                m_buffers[m_count++] = buffer;
    }
    ~WipedAtExit()
    {
        for (size_t i = 0; m_on && i < m_count; ++i)
            wipeBytes(m_buffers[i]->data(), m_buffers[i]->size());
    }
    WipedAtExit(const WipedAtExit&) = delete;
    WipedAtExit& operator=(const WipedAtExit&) = delete;

private:
    bool m_on;
    std::array<std::vector<uint8_t>*, 4> m_buffers{};
    size_t m_count = 0;
};

} // namespace nsh::system
