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

FolderStepHook& stepHook()
{
    static FolderStepHook hook;
    return hook;
}

// Lets a test's stand-in for another user act between two calls at FOLDER.
void stepTaken(const fs::path& folder)
{
    if (stepHook())
        stepHook()(folder);
}

// Keeps the user's own folder NAME (open as a descriptor, so a swap meanwhile is noticed), with
// group and others' write taken away. False with NEXT_ROUND set when it was replaced meanwhile.
bool keepUsersFolder(int parentFd, const fs::path& folder, const std::string& name, uid_t uid, bool& nextRound,
                     std::string& error)
{
    FileDescriptor fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        nextRound = errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
        if (!nextRound)
            error = describeErrno(folder, errno);
        return false;
    }
    if (st.st_uid != uid) {
        nextRound = true;
        return false;
    }
    if ((st.st_mode & 022) != 0 && ::fchmod(fd.get(), st.st_mode & 07755) != 0) {
        error = describeErrno(folder, errno);
        return false;
    }
    return true;
}

// Makes the user's new folder at a private name of PARENT: made 0700 by the system account, so
// nobody can enter it before it is the user's, and in a parent that only the system account may
// write or a sticky one, so nobody else may rename or remove it. Empty when it cannot be made.
std::string makePrivateFolder(int parentFd, const fs::path& parent, uid_t uid, gid_t gid, std::string& error)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string name = nsh::ipc::unguessableName("#new.");
        if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            error = describeErrno(parent / name, errno);
            return {};
        }
        FileDescriptor fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && ::fchown(fd.get(), uid, gid) == 0 && ::fchmod(fd.get(), 0700) == 0)
            return name;
        error = describeErrno(parent / name, errno);
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        return {};
    }
    error = describe(parent, "no private name is free");
    return {};
}

// How often the user's folder is moved in before the maker gives up. A round is lost only when
// another user's entry at the name vanishes between the move that found it there and the
// exchange that follows at once; one that is there, or made again whenever it is gone, loses.
constexpr int kRounds = 64;

// Makes NAME in the folder PARENT (open as PARENT_FD) the user's own folder, mode 0700. The new
// folder is made whole at a private name and moved in by one rename: into a free name without
// replacing anything, or in exchange for what another user planted there (a folder, a file, a
// link), which is left whole at the private name and then moved aside. The maker never frees the
// name itself, so another user who takes it again whenever it is free gains nothing.
bool makeUserFolder(int parentFd, const fs::path& parent, const std::string& name, uid_t uid, gid_t gid,
                    std::string& error)
{
    const fs::path folder = parent / name;
    std::string made;
    auto dropMade = [&] {
        if (!made.empty())
            ::unlinkat(parentFd, made.c_str(), AT_REMOVEDIR);
    };
    // Only root and the user make a folder of the user's uid: one there is the user's own.
    auto usersOwn = [&] {
        struct stat st{};
        bool own = ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
                && st.st_uid == uid;
        stepTaken(folder);
        return own;
    };
    for (int round = 0; round < kRounds; ++round) {
        if (usersOwn()) {
            bool nextRound = false;
            if (keepUsersFolder(parentFd, folder, name, uid, nextRound, error)) {
                dropMade();
                return true;
            }
            if (!nextRound) {
                dropMade();
                return false;
            }
            continue;
        }
        if (made.empty()) {
            made = makePrivateFolder(parentFd, parent, uid, gid, error);
            stepTaken(folder);
            if (made.empty())
                return false;
        }
        bool moved = ::renameat2(parentFd, made.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0;
        int why = errno;
        stepTaken(folder);
        if (moved)
            return true;
        if (why != EEXIST) {
            error = describeErrno(folder, why);
            dropMade();
            return false;
        }
        // Made by the user meanwhile: kept in the next round.
        if (usersOwn())
            continue;
        bool exchanged = ::renameat2(parentFd, made.c_str(), parentFd, name.c_str(), RENAME_EXCHANGE) == 0;
        why = errno;
        stepTaken(folder);
        if (exchanged) {
            // What was planted stays whole beside it; under a name of its own when it can have one.
            std::string aside = nsh::ipc::unguessableName("#aside.");
            ::renameat2(parentFd, made.c_str(), parentFd, aside.c_str(), RENAME_NOREPLACE);
            return true;
        }
        if (why != ENOENT) {
            error = describe(folder, std::string("held by another user and cannot be moved aside: ") + std::strerror(why));
            dropMade();
            return false;
        }
    }
    dropMade();
    error = describe(folder, "taken again and again by another user");
    return false;
}

} // namespace

void setFolderStepHook(FolderStepHook hook)
{
    stepHook() = std::move(hook);
}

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
    // The pipe folder is shared like /tmp, below run/ where only the system account may make it:
    // made here, a program the user starts before the service ever ran can still make its pipe.
    FileDescriptor pipes;
    return openSystemFolder(nsh::paths::pipeDirectory(), 01777, pipes, error);
}

} // namespace nsh::session
