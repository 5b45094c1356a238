// A driver package's INF, as the machine's installer carries it out: a JSON manifest that stands
// for the INF's sections (the service to add with its parameters, the files to copy into the
// windows folder, the class co-installers to register).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace nsh::simulator::setup {

// Installs the package whose INF is INFPATH: 0, or ERROR_FILE_NOT_FOUND (the INF or a file it
// names is missing), ERROR_INVALID_DATA (a manifest that cannot be read or names a path outside its
// folders), or the error of a registry or file step. WHY says what failed, for the trace.
uint32_t installDriverPackage(const std::filesystem::path& infPath, const std::filesystem::path& windowsFolder,
                              std::string& why);

} // namespace nsh::simulator::setup
