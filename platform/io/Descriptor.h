// Small helpers on file descriptors shared by the areas that write files.
#pragma once

#include <string_view>

namespace nsh::io {

// Writes all of BYTES, going on after partial writes and interruptions; false on any other
// failure.
bool writeAll(int fd, std::string_view bytes);

// Writes everything left to read from FROM to TO; false when a read or a write failed.
bool copyAll(int from, int to);

} // namespace nsh::io
