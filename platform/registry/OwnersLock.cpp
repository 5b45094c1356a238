// The machine hive owners' lock: a flock on a private file beside the hive.
#include "platform/registry/OwnersLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::registry {

namespace {

int openLockFile(const std::filesystem::path& file)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return fd;
        ::close(fd);
        if (::unlink(file.c_str()) != 0)
            return -1;
    }
    return -1;
}

} // namespace

// The file keeps the name the readers' copy gave it when the lock was the publications' alone.
OwnersLock::OwnersLock(const std::filesystem::path& hive) : m_fd(openLockFile(hive.native() + "-readers.lock"))
{
    while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
}

OwnersLock::~OwnersLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace nsh::registry
