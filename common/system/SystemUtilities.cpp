// The system utilities on the platform layer.
#include "common/system/SystemUtilities.h"

#include "platform/io/Descriptor.h"
#include "platform/shell/ShellFolders.h"
#include "platform/shell/TempFiles.h"
#include "platform/system/Locale.h"
#include "platform/text/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <unistd.h>

// Rows are chosen by language, columns by the number of divisions. The French units carry their
// own leading space, as formatByteSize puts none between number and unit.
const wchar_t* const sizeUnits[2][9] = {
    {L"B", L"KB", L"MB", L"GB", L"TB", L"PB", L"EB", L"ZB", L"YB"},
    {L" o", L" ko", L" Mo", L" Go", L" To", L" Po", L" Eo", L" Zo", L" Yo"},
};

std::wstring moduleFilePath()
{
    return nsh::text::fromUtf8Lenient(nsh::shell::modulePath().string());
}

namespace {

// Cuts at the last separator: a path without one gives an empty result, and so does "/a".
template <typename Char>
std::basic_string<Char> before(std::basic_string_view<Char> path, Char separator)
{
    auto at = path.find_last_of(separator);
    return at == std::basic_string_view<Char>::npos ? std::basic_string<Char>() : std::basic_string<Char>(path.substr(0, at));
}

// Without a separator the whole path is the name; a path ending in one gives an empty name.
template <typename Char>
std::basic_string<Char> after(std::basic_string_view<Char> path, Char separator)
{
    auto at = path.find_last_of(separator);
    return at == std::basic_string_view<Char>::npos ? std::basic_string<Char>(path) : std::basic_string<Char>(path.substr(at + 1));
}

} // namespace

std::wstring directoryPart(std::wstring_view path)
{
    return before(path, L'/');
}

std::wstring fileNamePart(std::wstring_view path)
{
    return after(path, L'/');
}

std::string directoryPart(std::string_view path)
{
    return before(path, '/');
}

std::string fileNamePart(std::string_view path)
{
    return after(path, '/');
}

// Stops at the first NUL; without one, find returns npos and substr keeps the whole text.
std::string wideToUtf8(std::wstring_view text)
{
    return nsh::text::toUtf8(text.substr(0, text.find(L'\0')));
}

std::wstring languageName()
{
    return nsh::text::fromUtf8Lenient(nsh::system::threadLanguageName());
}

// With base 1024, decimals from unit 1 and trimming, 1536 becomes 1.5 after one division; "1.50"
// ends in one zero, so the result is "1.5KB", while 1024 gives "1KB".
std::wstring formatByteSize(uint64_t size, int base, int firstUnitWithDecimals, bool trimZeros)
{
    double value = static_cast<double>(size);
    int row = languageName() == L"French" ? 1 : 0;
    // Stops at 8, the last column of sizeUnits.
    int unit = 0;
    // A base below 2 would never end the division; such a size stays in bytes.
    while (base >= 2 && unit < 8 && value >= base) {
        value /= base;
        ++unit;
    }
    int decimals = 0;
    if (unit >= firstUnitWithDecimals) {
        decimals = 2;
        if (trimZeros) {
            char text[64];
            // The zeros are looked for in the rounded text, not the value: 1.999 prints as "2.00"
            // and so loses both decimals.
            std::snprintf(text, sizeof text, "%.2f", value);
            size_t length = std::strlen(text);
            if (length >= 2 && text[length - 1] == '0' && text[length - 2] == '0')
                decimals = 0;
            else if (length >= 1 && text[length - 1] == '0')
                decimals = 1;
        }
    }
    wchar_t text[96];
    std::swprintf(text, sizeof text / sizeof text[0], L"%.*f%ls", decimals, value, sizeUnits[row][unit]);
    return text;
}

// Only the descriptor is closed; the file stays, and removing it is left to the caller. Empty when
// it could not be made.
std::string tempFileNameA(std::string_view prefix)
{
    std::string name;
    int fd = nsh::shell::createTemporaryFile(prefix, name);
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

int createTempFileA(std::string_view prefix, std::string* name)
{
    // Refused before anything is created, since the caller could not learn the new file's name.
    if (name == nullptr)
        return -1;
    // The file is made and opened in one step, so nobody can put another file in its place.
    return nsh::shell::createTemporaryFile(prefix, *name);
}

// Writes up to the terminating NUL and leaves the descriptor open.
bool writeTextToFile(int fd, const char* text)
{
    if (fd < 0 || text == nullptr)
        return false;
    return nsh::io::writeAll(fd, text);
}
