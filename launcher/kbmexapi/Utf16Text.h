// UTF-16 text, the form the backup application's library speaks, to and from the wide and UTF-8
// forms the suite uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nsh::kbm {

// Code points beyond U+FFFF become surrogate pairs; ones UTF-16 cannot carry become U+FFFD.
std::u16string toUtf16(std::wstring_view text);
// An unpaired surrogate becomes U+FFFD.
std::wstring fromUtf16(std::u16string_view text);

std::string utf16ToUtf8(std::u16string_view text);
// Nothing for malformed UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

} // namespace nsh::kbm
