// Upper and lower case of the machine's names (instance identifiers, interface paths, kernel
// names, service and property names): ASCII letters only, as the machine compares its names,
// whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace nsh::simulator {

template <class Char>
Char upperAscii(Char c)
{
    return c >= Char('a') && c <= Char('z') ? Char(c - Char('a') + Char('A')) : c;
}

template <class Char>
Char lowerAscii(Char c)
{
    return c >= Char('A') && c <= Char('Z') ? Char(c - Char('A') + Char('a')) : c;
}

inline std::wstring upperText(std::wstring_view text)
{
    std::wstring result(text);
    for (auto& c : result)
        c = upperAscii(c);
    return result;
}

inline std::string upperText(std::string_view text)
{
    std::string result(text);
    for (auto& c : result)
        c = upperAscii(c);
    return result;
}

inline std::wstring lowerText(std::wstring_view text)
{
    std::wstring result(text);
    for (auto& c : result)
        c = lowerAscii(c);
    return result;
}

inline bool sameTextNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i]))
            return false;
    return true;
}

inline bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && sameTextNoCase(text.substr(0, prefix.size()), prefix);
}

} // namespace nsh::simulator
