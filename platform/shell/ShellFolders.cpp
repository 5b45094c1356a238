// Special folders from the real uid and the program path from /proc/self/exe.
#include "platform/shell/ShellFolders.h"

#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::shell {

std::filesystem::path desktopFolder()
{
    return paths::desktopDirectory(getuid());
}

namespace {

bool isFolder(const std::filesystem::path& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeFolder(const std::filesystem::path& path, mode_t mode)
{
    return (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) && isFolder(path);
}

} // namespace

std::filesystem::path ensureDesktopFolder()
{
    std::filesystem::path desktop = desktopFolder();
    if (isFolder(desktop))
        return desktop;
    std::filesystem::path home = desktop.parent_path();
    if (!isFolder(home)) {
        // Below NSH_ROOT the user's home is made as its hive makes it: home/ shared like /tmp,
        // home/UID the user's own. Elsewhere a missing home is not made here.
        auto root = paths::nshRoot();
        if (!root || home != paths::userHomeDirectory(getuid()))
            return {};
        std::filesystem::path shared = home.parent_path();
        if (!isFolder(shared)) {
            if (!makeFolder(shared, 0777))
                return {};
            ::chmod(shared.c_str(), 01777);
        }
        if (!makeFolder(home, 0700))
            return {};
    }
    if (!makeFolder(desktop, 0700))
        return {};
    return desktop;
}

std::filesystem::path modulePath()
{
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length)));
}

std::filesystem::path moduleFolder()
{
    return modulePath().parent_path();
}

} // namespace nsh::shell
