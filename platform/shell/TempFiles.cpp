// Temporary files: the private folder is checked with lstat so that a link or another user's
// folder planted in its place is never used, and files are created with O_EXCL so that the name
// that is returned is the file that was made.
#include "platform/shell/TempFiles.h"

#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::shell {

namespace fs = std::filesystem;

namespace {

// A folder that is ours alone: made 0700 when missing, narrowed to 0700 when it is ours.
bool ensurePrivateFolder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return true;
}

} // namespace

fs::path temporaryFolder()
{
    fs::path folder = paths::userTempDirectory(geteuid());
    fs::path parent = folder.parent_path();
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
        // Below NSH_ROOT the parent is shared by every user like /tmp.
        fs::create_directories(parent, ec);
        if (!ec)
            ::chmod(parent.c_str(), 01777);
        else if (!paths::isSystemAccount(geteuid()))
            return {};
    }
    // The system account keeps its temporary files below its own data folder, where no other user
    // may create entries: in the shared folder anyone could take its name first.
    if (paths::isSystemAccount(geteuid())) {
        fs::path data = paths::serviceDataDirectory();
        fs::create_directories(data, ec);
        struct stat st{};
        if (::lstat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !paths::isSystemAccount(st.st_uid)
            || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return {};
        folder = data / "tmp";
    }
    if (!ensurePrivateFolder(folder))
        return {};
    return folder;
}

int createTemporaryFile(std::string_view prefix, std::string& path)
{
    path.clear();
    std::string stem(prefix.substr(0, 3));
    if (stem.find('/') != std::string::npos || stem.find('\0') != std::string::npos)
        return -1;
    fs::path folder = temporaryFolder();
    if (folder.empty())
        return -1;
    std::random_device random;
    unsigned start = random() % 0xFFFF;
    for (unsigned i = 0; i < 0xFFFF; ++i) {
        unsigned number = (start + i) % 0xFFFF + 1;
        char name[32];
        std::snprintf(name, sizeof name, "%X.tmp", number);
        std::string candidate = (folder / (stem + name)).string();
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            path = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace nsh::shell
