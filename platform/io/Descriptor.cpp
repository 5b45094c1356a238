// writeAll and copyAll on read(2) and write(2).
#include "platform/io/Descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace nsh::io {

// Empty BYTES succeed without a write; after a failure, part of them may already be written.
bool writeAll(int fd, std::string_view bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too: retrying a write that makes no progress could loop forever.
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool copyAll(int from, int to)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the input and gives true; -1 gives false, with earlier chunks already
        // written.
        if (n <= 0)
            return n == 0;
        if (!writeAll(to, std::string_view(buffer, static_cast<size_t>(n))))
            return false;
    }
}

} // namespace nsh::io
