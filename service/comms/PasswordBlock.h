// The protected password block of the k7 protocol: a password padded to 16 bytes, enciphered with
// TEA under the cipher key, and XORed with the drive's single-use token before it travels.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace calsemi {

using Block16 = std::array<uint8_t, 16>;

// The cipher key as TEA reads it: four 32-bit little-endian words of the 16 key bytes.
struct CipherKey {
    uint32_t words[4] = {};
    static CipherKey fromBytes(const std::array<uint8_t, 16>& bytes);
};

CipherKey defaultCipherKey();
// The key every operation of this process enciphers with: the default until one is set.
CipherKey cipherKey();
void setCipherKey(const CipherKey& key);
// Why the key setting cannot be used (empty: it can). While it cannot, the password commands are
// refused rather than enciphered with a key that is not the drives'.
void setCipherKeyProblem(const std::string& why);
std::string cipherKeyProblem();

void padPasswordBlock(std::string_view password, Block16& out);
void encipherPasswordBlock(const Block16& in, Block16& out);
void decipherTokenBlock(const Block16& in, Block16& out);
void xorBlock16(const Block16& a, const Block16& b, Block16& out);
// Both with an explicit key, for the routines above and for tests of the published vectors.
void teaEncipher(const CipherKey& key, const Block16& in, Block16& out);
void teaDecipher(const CipherKey& key, const Block16& in, Block16& out);

} // namespace calsemi
