// Temporary files in a folder that belongs to the calling user alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nsh::shell {

// The caller's private temporary folder (mode 0700), made when it is missing: the system account's
// below its data folder, another user's in the shared temporary folder. Empty when it cannot be
// made, or when what stands there is not a folder of the caller's own.
std::filesystem::path temporaryFolder();

// Creates a new empty file in the temporary folder, exclusively and with mode 0600, named from the
// first three characters of the prefix, hexadecimal digits and ".tmp" (as "KRV1F3A.tmp"). Returns
// the open read-write descriptor and sets path; -1 and an empty path when no file can be made or
// the prefix holds a path separator.
int createTemporaryFile(std::string_view prefix, std::string& path);

} // namespace nsh::shell
