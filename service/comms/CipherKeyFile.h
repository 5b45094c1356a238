// The k7 cipher key setting of the service: read at start, written with its default at install.
#pragma once

#include <filesystem>

namespace calsemi {

// The key file in the service's data folder: 32 hexadecimal digits, readable by the system
// account only.
inline constexpr const char* kCipherKeyFileName = "k7-cipher-key";
// Writes the file with the default key when it is missing; false when it cannot be written.
bool installCipherKeyFile(const std::filesystem::path& dataFolder);
// Reads the file into the process's key; false when it was not read, with the reason logged. A
// missing file in a sound folder leaves the default key. A file that is there but unsafe (others
// may read or change it, or the folder), unreadable or malformed leaves the password commands
// refused (setCipherKeyProblem), since the default key would answer "wrong password" to the right
// password.
bool loadCipherKeyFile(const std::filesystem::path& dataFolder);

} // namespace calsemi
