// The format tool: "format E: /FS:NTFS /V:label /Q /Y" formats the volume at a drive letter. Without
// /Y it asks for a confirmation on its standard input and formats only on "Y". With
// "/disk:INTERFACE_PATH" it formats the volume only when the volume is on that disk when the
// machine formats it.
#pragma once

#include "platform/shell/tools/DiskAdministrator.h"

#include <istream>
#include <string>
#include <vector>

namespace nsh::tools {

namespace format_exit {
inline constexpr int kOk = 0;
inline constexpr int kBadParameters = 1; // a switch is wrong or missing
inline constexpr int kFatal = 4;         // the volume cannot be formatted
inline constexpr int kDeclined = 5;      // the confirmation was not given
} // namespace format_exit

struct FormatRequest {
    std::string letter;            // "E"
    std::string fileSystem = "NTFS";
    std::string label;             // UTF-8
    bool quick = false;
    bool confirmed = false;        // /Y
    std::string diskPath;          // /disk:INTERFACE_PATH: the volume must be on that disk
};

// Reads the arguments (the switches in any order, case-insensitive); false with a message.
bool parseFormatArguments(const std::vector<std::string>& arguments, FormatRequest& request, std::string& error);

int formatMain(const std::vector<std::string>& arguments, DiskAdministrator& administrator, std::istream& input,
               std::string& output);

} // namespace nsh::tools
