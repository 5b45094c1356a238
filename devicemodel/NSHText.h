// Small text helpers of the device model: received texts checked as UTF-8 (typed names as UTF-8 or
// ANSI), bounded number parsing of message arguments, and the translation hook the toolkit side
// installs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A received text as valid UTF-8: sequences that are not UTF-8 become U+FFFD.
std::string decodeUtf8(std::string_view bytes);
// A received text that a user typed: drive names and user names travel in the narrow form the
// windows send (ANSI) and come back as the drive keeps them, while names the system made are
// UTF-8 (or ASCII). Valid UTF-8 is read as such, anything else as ANSI.
std::string decodeTypedText(std::string_view bytes);

// The decimal number at the head of the text, as strtol reads it (leading white space and a sign
// allowed, stops at the first non-digit, 0 without digits), held to the 32-bit range instead of
// overflowing.
int32_t parseLeadingInt32(std::string_view text);
// The whole text as a signed decimal of 32 bits, or nothing.
std::optional<int32_t> parseInt32(std::string_view text);
// The whole text as an unsigned decimal of 64 bits, or nothing.
std::optional<uint64_t> parseUInt64(std::string_view text);

// The translation of an English text of the program; the text itself until a catalog is installed.
std::string translateText(const char* text);
void setTextTranslator(std::function<std::string(const char*)> translator);
