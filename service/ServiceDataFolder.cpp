// The service's data folder: plain files, O_NOFOLLOW everywhere.
#include "service/ServiceDataFolder.h"

#include "platform/io/Descriptor.h"
#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serviceData {

namespace fs = std::filesystem;

bool ensureFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == ::getuid() || st.st_uid == 0 || st.st_uid == nsh::paths::systemAccountUid();
}

// Keeps FD only when it is a regular file: the data folder's names never stand for anything else.
static int regularFileOnly(int fd)
{
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int openForReading(const fs::path& file)
{
    return regularFileOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

int openForWriting(const fs::path& file, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
    return regularFileOnly(::open(file.c_str(), flags, 0644));
}

bool replaceFile(const fs::path& file, const std::string& content)
{
    fs::path temporary = file;
    temporary += ".new";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool written = nsh::io::writeAll(fd, content) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool readFile(const fs::path& file, std::string& content, size_t limit)
{
    int fd = openForReading(file);
    if (fd < 0)
        return false;
    content.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > limit) {
            content.resize(limit);
            break;
        }
    }
    ::close(fd);
    return true;
}

} // namespace serviceData
