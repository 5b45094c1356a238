// The system's ANSI code page: a machine setting (Windows-1252 when unset) and the conversions
// between wide text and that code page. Conversions are exact: a character the code page cannot
// carry fails the conversion, nothing is replaced or transliterated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nsh::system {

inline constexpr unsigned kDefaultAnsiCodePage = 1252;
inline constexpr const wchar_t* kCodePageKey = L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
inline constexpr const wchar_t* kAnsiCodePageValue = L"ACP";

// The code page of this process, read from the machine setting once (as Windows fixes it at boot).
unsigned ansiCodePage();
// Reads the setting now; 1252 when it is missing or not a number from 1 to 65535.
unsigned readAnsiCodePageSetting();

// The converter's name for a Windows code page number ("CP1252", "UTF-8" for 65001 ...).
std::string codePageCharset(unsigned codePage);

// Nothing when a character has no form in the code page, or the code page is unknown here.
std::optional<std::string> wideToAnsi(std::wstring_view text, unsigned codePage);
std::optional<std::string> wideToAnsi(std::wstring_view text);
// Nothing when a byte sequence is not valid in the code page.
std::optional<std::wstring> ansiToWide(std::string_view bytes, unsigned codePage);
std::optional<std::wstring> ansiToWide(std::string_view bytes);

// A text received from another program that may hold either encoding: the windowed programs send
// what the user typed in the ANSI code page, while text they or the system made themselves is
// UTF-8. Valid UTF-8 (ASCII included) is read as UTF-8; any other bytes as ANSI; bytes of neither
// become U+FFFD each, so the result is always whole text.
std::wstring utf8OrAnsiToWide(std::string_view bytes);
std::string utf8OrAnsiToUtf8(std::string_view bytes);

} // namespace nsh::system
