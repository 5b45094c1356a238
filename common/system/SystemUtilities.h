// Small functions every program links: the running program's path and the halves of a path,
// UTF-8 conversion, the size text with English or French units, and temporary files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The size units: row 0 English ("B" to "YB"), row 1 French (" o" to " Yo", each with a leading
// blank). Index n is the n-th power of the base.
extern const wchar_t* const sizeUnits[2][9];

// The full path of the running executable; empty when it cannot be read.
std::wstring moduleFilePath();

// The text before the last "/" (no trailing separator), empty when there is none; and the text
// after it, the whole text when there is none.
std::wstring directoryPart(std::wstring_view path);
std::wstring fileNamePart(std::wstring_view path);
std::string directoryPart(std::string_view path);
std::string fileNamePart(std::string_view path);

// The text up to its first null character, encoded as UTF-8; code points UTF-8 cannot carry
// become U+FFFD.
std::string wideToUtf8(std::wstring_view text);

// The English name of the language of the calling thread's locale ("French" selects the French
// size units).
std::wstring languageName();

// The size as text, as "1.4GB": divided by the base (1000 or 1024) while it is at least the base,
// at most eight times; two decimals from the unit index firstUnitWithDecimals on, and with
// trimZeros a final "00" or "0" of them dropped.
std::wstring formatByteSize(uint64_t size, int base, int firstUnitWithDecimals, bool trimZeros);

// A new, empty temporary file in the user's private temporary folder, named from the prefix's
// first three characters; its full path, or empty text on failure. The caller deletes the file.
std::string tempFileNameA(std::string_view prefix);

// Creates a new temporary file as tempFileNameA names it and returns its open read-write
// descriptor, storing its path in *name; -1 (and an empty name) on failure or without a name
// pointer. The caller closes the descriptor and deletes the file.
int createTempFileA(std::string_view prefix, std::string* name);

// Writes the text (without its terminating null) to the descriptor; true when every byte was
// written.
bool writeTextToFile(int fd, const char* text);
