// UTF-16 encoding and decoding on top of the wide-text helpers.
#include "launcher/kbmexapi/Utf16Text.h"

#include "platform/text/Utf8.h"

namespace nsh::kbm {

// Converts between UTF-16, wide text and UTF-8, with wide text as the middle step: the two UTF-8
// functions chain the wide-text helpers with toUtf16 and fromUtf16. One wide character is treated
// as one whole code point.
std::u16string toUtf16(std::wstring_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        auto cp = static_cast<uint32_t>(c);
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else if (cp <= 0x10FFFF) {
            // U+1F600 leaves 0xF600 here: the upper bits 0x3D give 0xD83D and the lower ten bits
            // 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(u'\uFFFD');
        }
    }
    return out;
}

std::wstring fromUtf16(std::u16string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t unit = text[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end falls through to the replacement below.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            // The increment consumes the low half, so the loop does not meet it again as an
            // unpaired surrogate.
            uint32_t low = text[++i];
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out.push_back(L'\uFFFD');
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text)
{
    return text::toUtf8(fromUtf16(text));
}

std::optional<std::u16string> utf8ToUtf16(std::string_view text)
{
    std::optional<std::wstring> wide = text::fromUtf8(text);
    if (!wide)
        return std::nullopt;
    return toUtf16(*wide);
}

} // namespace nsh::kbm
