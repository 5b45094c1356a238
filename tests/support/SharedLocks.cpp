// holdSharedLocksOnEveryFile: the descriptors stay open for the rest of the process.
#include "support/SharedLocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nsh::test {

namespace {

bool sharedLock(int fd, off_t start, off_t length)
{
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

} // namespace

int holdSharedLocksOnEveryFile(const std::filesystem::path& folder, LockReach reach)
{
    static std::vector<int> held;
    constexpr off_t kPendingByte = 0x40000000;
    const std::vector<std::pair<off_t, off_t>> ranges =
        reach == LockReach::WriteSlot
            ? std::vector<std::pair<off_t, off_t>>{{120, 1}}
            : std::vector<std::pair<off_t, off_t>>{
                  {kPendingByte, 1}, {kPendingByte + 1, 1}, {kPendingByte + 2, 510}, {120, 8}, {128, 1}, {0, 0}};
    std::vector<std::filesystem::path> files{folder};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        files.push_back(entry.path());
    int locked = 0;
    for (const auto& file : files) {
        int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        bool any = reach == LockReach::Everything && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        for (const auto& [start, length] : ranges)
            any = sharedLock(fd, start, length) || any;
        held.push_back(fd);
        locked += any ? 1 : 0;
    }
    return locked;
}

} // namespace nsh::test
