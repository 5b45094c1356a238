// The user's folders below NSH_ROOT, made through descriptors of their parents so that no link
// planted on the way is ever followed.
#include "platform/session/UserFolders.h"

#include "platform/ipc/UnixSocket.h"
#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nsh::session {

namespace fs = std::filesystem;
using nsh::ipc::FileDescriptor;

namespace {

std::string describe(const fs::path& folder, const std::string& why)
{
    return folder.string() + ": " + why;
}

std::string describeErrno(const fs::path& folder, int error)
{
    return describe(folder, std::strerror(error));
}

// Opens FOLDER, a folder of the system account's below NSH_ROOT, making it with MODE when it is
// missing. One the system account does not own, a link, or one that others may write to without
// the sticky bit is refused: nobody else could have made it in a root only the system account
// writes to, so it is not trusted.
bool openSystemFolder(const fs::path& folder, mode_t mode, FileDescriptor& fd, std::string& error)
{
    if (::mkdir(folder.c_str(), mode) == 0)
        ::chmod(folder.c_str(), mode);
    else if (errno != EEXIST) {
        error = describeErrno(folder, errno);
        return false;
    }
    fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        error = describeErrno(folder, errno);
        return false;
    }
    if (!nsh::paths::isSystemAccount(st.st_uid) || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        error = describe(folder, "not a folder of the system account's that only it may change");
        return false;
    }
    return true;
}

// Makes NAME in the folder PARENT (open as PARENT_FD) the user's own folder, mode 0700.
bool makeUserFolder(int parentFd, const fs::path& parent, const std::string& name, uid_t uid, gid_t gid,
                    std::string& error)
{
    const fs::path folder = parent / name;
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st{};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                error = describeErrno(folder, errno);
                return false;
            }
            // Made 0700 by the system account, so nobody can enter it before it is the user's.
            if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue; // made by someone else meanwhile: judged in the next round
                error = describeErrno(folder, errno);
                return false;
            }
        } else if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
            // Planted by another user (or a leftover of another kind): moved aside whole.
            std::string aside = nsh::ipc::unguessableName("#aside.");
            if (::renameat2(parentFd, name.c_str(), parentFd, aside.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {
                error = describe(folder, std::string("held by another user and cannot be moved aside: ")
                                             + std::strerror(errno));
                return false;
            }
            continue;
        }
        FileDescriptor fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                continue; // replaced meanwhile
            error = describeErrno(folder, errno);
            return false;
        }
        if (st.st_uid != uid && (st.st_uid != geteuid() || ::fchown(fd.get(), uid, gid) != 0)) {
            if (st.st_uid != geteuid())
                continue; // swapped for another's folder meanwhile
            error = describeErrno(folder, errno);
            return false;
        }
        // A folder just made is 0700; the user's own keeps its mode, but nobody else may write to it.
        bool made = st.st_uid != uid;
        mode_t mode = made ? 0700 : st.st_mode & 07755;
        if ((made || (st.st_mode & 022) != 0) && ::fchmod(fd.get(), mode) != 0) {
            error = describeErrno(folder, errno);
            return false;
        }
        return true;
    }
    error = describe(folder, "taken again and again by another user");
    return false;
}

} // namespace

gid_t primaryGroupOf(uid_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_gid;
    return static_cast<gid_t>(uid);
}

bool prepareUserFolders(uid_t uid, gid_t gid, std::string& error)
{
    std::optional<fs::path> root = nsh::paths::nshRoot();
    if (!root)
        return true;
    if (geteuid() != 0 && uid != geteuid()) {
        error = "the folders of uid " + std::to_string(uid) + " can only be made by root";
        return false;
    }
    struct Place {
        fs::path folder;
        mode_t parentMode;
    };
    // Each below a parent of the system account's: run/ is its own, home/ and tmp/ are shared.
    const Place places[] = {
        {nsh::paths::userRunDirectory(uid), 0755},
        {nsh::paths::userHomeDirectory(uid), 01777},
        {nsh::paths::userTempDirectory(uid), 01777},
    };
    for (const Place& place : places) {
        const fs::path parent = place.folder.parent_path();
        FileDescriptor parentFd;
        if (!openSystemFolder(parent, place.parentMode, parentFd, error)
            || !makeUserFolder(parentFd.get(), parent, place.folder.filename().string(), uid, gid, error))
            return false;
    }
    return true;
}

} // namespace nsh::session
