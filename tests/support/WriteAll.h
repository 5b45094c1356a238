// The one whole-buffer write of the tests and their stand-in programs: a short write goes on with
// the rest, an interrupted one is repeated.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace nsh::test {

// False when the descriptor fails before everything was written.
inline bool writeAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, std::string_view text) { return writeAll(fd, text.data(), text.size()); }

} // namespace nsh::test
