// The topology file, mapped once per machine run and looked at (one status call and a load) on
// every use: a file replaced by a new machine, or gone with its machine, is seen at once.
#include "platform/device/MachineTopology.h"

#include "platform/device/SimulatorWire.h"
#include "platform/paths/RuntimePaths.h"

#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::device {

namespace {

struct Mapping {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    const uint64_t* value = nullptr;
};

std::mutex g_mutex;
Mapping g_mapping;

void unmap()
{
    if (g_mapping.value != nullptr)
        ::munmap(const_cast<uint64_t*>(g_mapping.value), sizeof(uint64_t));
    g_mapping = Mapping{};
}

// Only a plain file of the system account that nobody else may write stands for the machine.
bool trusted(const struct stat& st)
{
    return S_ISREG(st.st_mode) && paths::isSystemAccount(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
        && st.st_nlink == 1 && st.st_size >= static_cast<off_t>(sizeof(uint64_t));
}

bool map(const std::string& path)
{
    unmap();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && trusted(st))
        mapped = ::mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return false;
    g_mapping = Mapping{path, st.st_dev, st.st_ino, static_cast<const uint64_t*>(mapped)};
    return true;
}

} // namespace

std::optional<TopologyStamp> topologyStamp()
{
    std::string path = wire::topologyFileOf(paths::simulatorSocket()).string();
    std::lock_guard<std::mutex> lock(g_mutex);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !trusted(st)) {
        unmap();
        return std::nullopt;
    }
    if (g_mapping.value == nullptr || g_mapping.path != path || g_mapping.device != st.st_dev || g_mapping.inode != st.st_ino) {
        if (!map(path) || g_mapping.device != st.st_dev || g_mapping.inode != st.st_ino)
            return std::nullopt;
    }
    uint64_t generation = __atomic_load_n(g_mapping.value, __ATOMIC_ACQUIRE);
    if (generation == 0)
        return std::nullopt;
    return TopologyStamp{g_mapping.device, g_mapping.inode, generation};
}

} // namespace nsh::device
