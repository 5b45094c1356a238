// Narrow device text: device paths, instance identifiers and drive letters are ASCII, so the
// narrow forms carry the same characters; anything else becomes "?" and matches no device.
#pragma once

#include <string>
#include <string_view>

inline std::wstring narrowToWide(std::string_view text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char c : text)
        wide += c < 0x80 ? static_cast<wchar_t>(c) : L'?';
    return wide;
}

inline std::string wideToNarrow(std::wstring_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text)
        narrow += c >= 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}
