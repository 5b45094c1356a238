// Named mutexes as lock files. The file stays when released: removing it could let two holders
// lock two different files of the same name.
#include "platform/window/NamedMutex.h"

#include "platform/ipc/UnixSocket.h"
#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::window {

NamedMutex::NamedMutex(std::string_view name)
{
    auto escaped = nsh::paths::escapeName(name);
    if (!escaped) {
        m_error = nsh::ipc::kErrorInvalidName;
        return;
    }
    auto userRun = nsh::paths::userRunDirectory(geteuid());
    auto folder = userRun / "mutex";
    if (!nsh::ipc::ensureFolder(userRun, 0700) || !nsh::ipc::ensureFolder(folder, 0700)) {
        m_error = nsh::ipc::windowsErrorFromErrno(errno);
        return;
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        m_error = nsh::ipc::kErrorAccessDenied;
        return;
    }
    int fd = ::open((folder / (*escaped + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = nsh::ipc::windowsErrorFromErrno(errno);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_error = errno == EWOULDBLOCK ? kErrorAlreadyExists : nsh::ipc::windowsErrorFromErrno(errno);
        ::close(fd);
        return;
    }
    m_fd = fd;
}

NamedMutex::~NamedMutex()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace nsh::window
