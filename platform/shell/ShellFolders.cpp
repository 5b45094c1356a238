// Special folders from the real uid and the program path from /proc/self/exe.
#include "platform/shell/ShellFolders.h"

#include "platform/paths/RuntimePaths.h"

#include <climits>
#include <unistd.h>

namespace nsh::shell {

std::filesystem::path desktopFolder()
{
    return paths::desktopDirectory(getuid());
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
