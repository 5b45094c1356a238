// Conversion between wide text (one code point per wchar_t) and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nsh::text {

// Code points that UTF-8 cannot carry (surrogates, beyond U+10FFFF) become U+FFFD.
std::string toUtf8(std::wstring_view text);

// Strict decoding: nothing for malformed, overlong or surrogate sequences.
std::optional<std::wstring> fromUtf8(std::string_view bytes);

// Lenient decoding: each malformed sequence becomes U+FFFD.
std::wstring fromUtf8Lenient(std::string_view bytes);

} // namespace nsh::text
