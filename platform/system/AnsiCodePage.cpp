// Code page conversions through iconv, without transliteration.
#include "platform/system/AnsiCodePage.h"

#include "platform/registry/RegistryKey.h"
#include "platform/text/Utf8.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <vector>

namespace nsh::system {

// Converts between wide text and a numbered code page through iconv, and takes the default code
// page from a registry setting. The conversions given a number turn it into a charset name and run
// through convert(); the overloads without one use ansiCodePage(), which reads the setting once
// per process. For bytes that may be in either encoding, strict UTF-8 is tried first, then the
// code page, then lenient UTF-8, so these functions return text even when both exact decodings
// fail.
unsigned readAnsiCodePageSetting()
{
    using namespace nsh::registry;
    RegistryKey key;
    std::wstring text;
    if (RegistryKey::open(Hive::LocalMachine, kCodePageKey, Access::Read, key) != Result::Success
        || key.queryString(kAnsiCodePageValue, text) != Result::Success)
        return kDefaultAnsiCodePage;
    // Five digits are enough for 65535, and the cap keeps the sum below at 99999 or less, so it
    // cannot overflow. Leading zeros count too: "001252" is refused for its length.
    if (text.empty() || text.size() > 5)
        return kDefaultAnsiCodePage;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return kDefaultAnsiCodePage;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    return value >= 1 && value <= 65535 ? value : kDefaultAnsiCodePage;
}

unsigned ansiCodePage()
{
    static std::once_flag once;
    static unsigned codePage = kDefaultAnsiCodePage;
    // Concurrent first callers wait here until one of them has read the setting. A later change to
    // the setting does not reach this process.
    std::call_once(once, [] { codePage = readAnsiCodePageSetting(); });
    return codePage;
}

std::string codePageCharset(unsigned codePage)
{
    switch (codePage) {
    case 65001: return "UTF-8";
    case 20127: return "ANSI_X3.4-1968";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    default: break;
    }
    // The last digit is the part number: 28591 - 28590 gives "ISO-8859-1", and 28599 gives
    // "ISO-8859-9".
    if (codePage >= 28591 && codePage <= 28599)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    if (codePage == 28605)
        return "ISO-8859-15";
    // An unknown number still gets a name here; it is iconv_open that refuses it, which makes
    // convert() return false.
    return "CP" + std::to_string(codePage);
}

namespace {

// Runs one whole conversion; false on any invalid or unconvertible input.
bool convert(const char* to, const char* from, const char* input, size_t length, std::string& output)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::vector<char> buffer(length * 4 + 16);
    char* in = const_cast<char*>(input);
    size_t inLeft = length;
    bool ok = true;
    output.clear();
    while (inLeft > 0) {
        char* out = buffer.data();
        size_t outLeft = buffer.size();
        size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        output.append(buffer.data(), buffer.size() - outLeft);
        // E2BIG only means the buffer is full. iconv has already moved in and inLeft past what it
        // converted, and that output is appended, so the next round goes on with an empty buffer.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false; // EILSEQ or EINVAL: a character with no form, or a cut sequence
            break;
        }
    }
    if (ok) {
        // Stateful code pages end with a shift back to the initial state.
        char* out = buffer.data();
        size_t outLeft = buffer.size();
        if (iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1))
            ok = false;
        output.append(buffer.data(), buffer.size() - outLeft);
    }
    iconv_close(cd);
    return ok;
}

} // namespace

std::optional<std::string> wideToAnsi(std::wstring_view text, unsigned codePage)
{
    std::string out;
    if (!convert(codePageCharset(codePage).c_str(), "WCHAR_T", reinterpret_cast<const char*>(text.data()),
                 text.size() * sizeof(wchar_t), out))
        return std::nullopt;
    return out;
}

std::optional<std::wstring> ansiToWide(std::string_view bytes, unsigned codePage)
{
    std::string out;
    if (!convert("WCHAR_T", codePageCharset(codePage).c_str(), bytes.data(), bytes.size(), out))
        return std::nullopt;
    std::wstring wide(out.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), out.data(), wide.size() * sizeof(wchar_t));
    return wide;
}

std::optional<std::string> wideToAnsi(std::wstring_view text)
{
    return wideToAnsi(text, ansiCodePage());
}

std::optional<std::wstring> ansiToWide(std::string_view bytes)
{
    return ansiToWide(bytes, ansiCodePage());
}

std::wstring utf8OrAnsiToWide(std::string_view bytes)
{
    if (std::optional<std::wstring> wide = text::fromUtf8(bytes))
        return *wide;
    if (std::optional<std::wstring> wide = ansiToWide(bytes))
        return *wide;
    return text::fromUtf8Lenient(bytes);
}

std::string utf8OrAnsiToUtf8(std::string_view bytes)
{
    // Valid UTF-8 is only checked and then returned byte for byte; other input is decoded to wide
    // text and encoded again.
    if (text::fromUtf8(bytes))
        return std::string(bytes);
    return text::toUtf8(utf8OrAnsiToWide(bytes));
}

} // namespace nsh::system
