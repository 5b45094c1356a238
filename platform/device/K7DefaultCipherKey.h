// The default value of the k7 cipher key setting: the service's key file is written with it at
// install, and a simulated k7 drive whose machine file names no key uses it. The value lives here
// alone so that the two defaults can never drift apart.
#pragma once

#include <array>
#include <cstdint>

namespace k7key {

inline constexpr std::array<uint8_t, 16> kDefaultCipherKey = {
    0x3b, 0x91, 0x5e, 0xc4, 0x07, 0xa2, 0x6d, 0xf8, 0x52, 0x1c, 0xe9, 0x84, 0x2f, 0xb7, 0x60, 0xd5,
};

} // namespace k7key
