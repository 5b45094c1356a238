// Named mutexes as lock files. The file stays when released: removing it could let two holders
// lock two different files of the same name.
#include "platform/window/NamedMutex.h"

#include "platform/ipc/UnixSocket.h"
#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <cstring>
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
        m_reason = "the mutex name is refused";
        return;
    }
    auto userRun = nsh::paths::userRunDirectory(geteuid());
    auto folder = userRun / "mutex";
    // The parent comes first because the second folder is made inside it. A failure on either
    // leaves m_fd at -1, so isHeld() stays false.
    for (const auto& part : {userRun, folder}) {
        if (!nsh::ipc::ensureFolder(part, 0700)) {
            m_error = nsh::ipc::windowsErrorFromErrno(errno);
            m_reason = part.string() + ": cannot be made (" + std::strerror(errno) + ")";
            return;
        }
        struct stat st{};
        // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR.
        // Mode 0755 & 022 is 0 and passes; 0775 & 022 is 020, group write, and is refused.
        if (::lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()
            || (st.st_mode & 022) != 0) {
            m_error = nsh::ipc::kErrorAccessDenied;
            m_reason = part.string() + ": not a folder of this user's own that only it may write to";
            return;
        }
    }
    auto file = folder / (*escaped + ".lock");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = nsh::ipc::windowsErrorFromErrno(errno);
        m_reason = file.string() + ": " + std::strerror(errno);
        return;
    }
    // An flock belongs to the open file description, so a second object in this process conflicts
    // just as another process does. LOCK_NB reports that at once as EWOULDBLOCK, and reason()
    // stays empty.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_error = errno == EWOULDBLOCK ? kErrorAlreadyExists : nsh::ipc::windowsErrorFromErrno(errno);
        if (m_error != kErrorAlreadyExists)
            m_reason = file.string() + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    m_fd = fd;
}

NamedMutex::~NamedMutex()
{
    // Closing the descriptor is what gives the lock up; there is no separate unlock.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace nsh::window
