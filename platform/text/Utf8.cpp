// A small UTF-8 codec; wchar_t holds UTF-32 on this platform.
#include "platform/text/Utf8.h"

#include <cstdint>

namespace nsh::text {

// Encodes wide text as UTF-8 and decodes it back, one code point per wchar_t. Both decoders step
// through the bytes with decodeOne(), which reports a malformed sequence as length 0; the strict
// one then gives up, while the lenient one puts in U+FFFD and goes on.
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");

static void append(std::string& out, uint32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, splits into 0x2, 0x02 and 0x2C, giving the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string toUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        append(out, static_cast<uint32_t>(c));
    return out;
}

// Decodes one sequence at bytes[i]; returns its length, or 0 when it is malformed.
static size_t decodeOne(std::string_view bytes, size_t i, uint32_t& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = b(i);
    size_t length;
    // The smallest code point that needs this length. It catches overlong forms: C0 80 decodes to
    // 0, which is below 0x80, and is refused at the end.
    uint32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, cp = lead & 0x07;
    } else {
        // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end when the last sequence is
    // cut short.
    if (i + length > bytes.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

std::optional<std::wstring> fromUtf8(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        size_t length = decodeOne(bytes, i, cp);
        if (length == 0)
            return std::nullopt;
        out += static_cast<wchar_t>(cp);
        i += length;
    }
    return out;
}

std::wstring fromUtf8Lenient(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        size_t length = decodeOne(bytes, i, cp);
        if (length == 0) {
            out += L'\xFFFD';
            // Skips one byte only, so that a valid character after a broken lead byte survives: E2
            // 41 gives U+FFFD and then "A". A cut E2 82 therefore gives two U+FFFD, one for each
            // byte.
            ++i;
        } else {
            out += static_cast<wchar_t>(cp);
            i += length;
        }
    }
    return out;
}

} // namespace nsh::text
