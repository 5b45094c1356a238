// Small helpers on file descriptors shared by the areas that write files.
#pragma once

#include <string_view>

namespace nsh::io {

// Writes all of BYTES, going on after partial writes and interruptions; false on any other
// failure.
bool writeAll(int fd, std::string_view bytes);

} // namespace nsh::io
