// TEA on the two 64-bit halves of a 16-byte block, the password padding, and the process's key.
#include "service/comms/PasswordBlock.h"

#include "platform/device/K7DefaultCipherKey.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace calsemi {

namespace {

// Pads a password to a 16-byte block and runs TEA over it, or over a token, with the key held for
// the process. The pair routines work on two words, onBlock hands them each half of a block in
// turn, and the public routines choose direction and key. The two block routines without a key
// argument take a copy of the current key under g_keyLock, so the cipher itself runs with the lock
// released.
constexpr uint32_t kDelta = 0x9E3779B9;
// The full product is 0x13C6EF3720; its low 32 bits are what sum holds after the last enciphering
// cycle. A change to kCycles needs a new value here.
constexpr uint32_t kDecipherSum = 0xC6EF3720; // kDelta * 32
constexpr int kCycles = 32;

std::mutex g_keyLock;
CipherKey g_key = defaultCipherKey();
std::string g_keyProblem;

uint32_t loadLe(const uint8_t* p)
{
    // Built by shifts, so the host's byte order does not matter: bytes 01 02 03 04 give
    // 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeLe(uint32_t v, uint8_t* p)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void encipherPair(const uint32_t k[4], uint32_t& v0, uint32_t& v1)
{
    uint32_t sum = 0;
    for (int i = 0; i < kCycles; ++i) {
        sum += kDelta;
        v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        // Uses the v0 just changed on the line above, which is why deciphering has to take v1 back
        // first.
        v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
}

void decipherPair(const uint32_t k[4], uint32_t& v0, uint32_t& v1)
{
    uint32_t sum = kDecipherSum;
    for (int i = 0; i < kCycles; ++i) {
        v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
        v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        // Lowered only after both words are restored, since both were enciphered with the same
        // sum.
        sum -= kDelta;
    }
}

template <typename Pair>
void onBlock(const Block16& in, Block16& out, Pair pair)
{
    // All four words are loaded before any is stored, so in and out may be the same block.
    uint32_t w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = loadLe(in.data() + 4 * i);
    pair(w[0], w[1]);
    pair(w[2], w[3]);
    for (int i = 0; i < 4; ++i)
        storeLe(w[i], out.data() + 4 * i);
}

} // namespace

CipherKey CipherKey::fromBytes(const std::array<uint8_t, 16>& bytes)
{
    CipherKey key;
    for (int i = 0; i < 4; ++i)
        key.words[i] = loadLe(bytes.data() + 4 * i);
    return key;
}

CipherKey defaultCipherKey()
{
    return CipherKey::fromBytes(k7key::kDefaultCipherKey);
}

CipherKey cipherKey()
{
    std::lock_guard lock(g_keyLock);
    return g_key;
}

void setCipherKey(const CipherKey& key)
{
    std::lock_guard lock(g_keyLock);
    g_key = key;
}

void setCipherKeyProblem(const std::string& why)
{
    std::lock_guard lock(g_keyLock);
    g_keyProblem = why;
}

std::string cipherKeyProblem()
{
    std::lock_guard lock(g_keyLock);
    return g_keyProblem;
}

void teaEncipher(const CipherKey& key, const Block16& in, Block16& out)
{
    onBlock(in, out, [&](uint32_t& v0, uint32_t& v1) { encipherPair(key.words, v0, v1); });
}

void teaDecipher(const CipherKey& key, const Block16& in, Block16& out)
{
    onBlock(in, out, [&](uint32_t& v0, uint32_t& v1) { decipherPair(key.words, v0, v1); });
}

void padPasswordBlock(std::string_view password, Block16& out)
{
    // Clears what the block held before, so a 5-byte password is followed by 11 zeros. The copy
    // stops at 16 bytes: of 20, the last 4 are left out.
    out.fill(0);
    std::memcpy(out.data(), password.data(), std::min<size_t>(password.size(), out.size()));
}

void encipherPasswordBlock(const Block16& in, Block16& out)
{
    teaEncipher(cipherKey(), in, out);
}

void decipherTokenBlock(const Block16& in, Block16& out)
{
    teaDecipher(cipherKey(), in, out);
}

void xorBlock16(const Block16& a, const Block16& b, Block16& out)
{
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] ^ b[i];
}

} // namespace calsemi
