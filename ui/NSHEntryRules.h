// The rules for user names, passwords and device names typed into the windows: the forbidden
// characters, the byte form in which such texts travel on the bus (the machine's ANSI code page,
// never a look-alike), the 16-unit field limit counted in UTF-16 units, and the strength gauge.
// Shared by every dialog and panel that takes a name or a password, in both windowed programs.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <optional>
#include <string>

class wxTextCtrl;

// The 33 bytes refused in user names, passwords and device names, in code-page bytes (the
// characters are those of Windows-1252).
inline constexpr char forbiddenNameCharacters[] = "\x22\x7C\x5E\x26\x40\xA3\xA7\x23\x2A\x7E\xE9\xEB\xE8\xEA\xE7"
                                                  "\xAB\xF8\xE0\xF9\xD9\xEE\xEF\xCE\xCF\xD4\xF4\xD6\xF6\xC2\xE2"
                                                  "\xC4\xE4\xB0";

// Logins, passwords and user names hold at most this many UTF-16 units.
inline constexpr size_t kEntryFieldLimit = 16;
// The strength gauge's range.
inline constexpr int kStrengthGaugeRange = 100;

// The text in the machine's ANSI code page; nothing when a character has no form there, so that a
// text is never sent half-converted.
std::optional<std::string> narrowForm(const wxString& text);

// True when the narrow form holds a forbidden byte, and when the text has no narrow form at all
// (it could be neither tested nor sent).
bool hasForbiddenCharacter(const wxString& text);

// The length of the text in UTF-16 units (a character outside the basic plane counts two).
size_t utf16Length(const wxString& text);
// The text cut to at most limit UTF-16 units, never inside a character.
wxString cutToUtf16Units(const wxString& text, size_t limit = kEntryFieldLimit);

// Limits a login, password or user-name field to kEntryFieldLimit UTF-16 units: typing and pasting
// stop there (a paste is cut where the field is full); text the program puts in with ChangeValue
// is not cut.
void applyEntryFieldLimit(wxTextCtrl* field);

// The gauge value for a password: 0 for an empty one, else its strength score, a full gauge for
// scores above the range.
int strengthGaugeValue(const wxString& password);
