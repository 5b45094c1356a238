// The service's data folder and its files: created when missing, never through a link.
#pragma once

#include <filesystem>
#include <string>

namespace serviceData {

// Creates FOLDER (mode 0755) and its parents when missing; false when it is not a plain folder
// of this account or the system's.
bool ensureFolder(const std::filesystem::path& folder);

// A file of the folder opened without following a link at its name: -1 when it cannot be.
int openForReading(const std::filesystem::path& file);
int openForWriting(const std::filesystem::path& file, bool truncate);

// Writes CONTENT to FILE through a temporary file and a rename, so a crash never leaves half a
// file; false when nothing was written.
bool replaceFile(const std::filesystem::path& file, const std::string& content);

bool readFile(const std::filesystem::path& file, std::string& content, size_t limit);

} // namespace serviceData
