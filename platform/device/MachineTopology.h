// The machine's topology generation, read without a request from the small file the machine keeps
// beside its socket: it changes with every change of the machine's device interfaces or drive
// letters. A program that keeps what it learnt of those may keep it while the stamp stays the same.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace nsh::device {

struct TopologyStamp {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t generation = 0;
    bool operator==(const TopologyStamp&) const = default;
};

// The stamp now; nothing when no machine of the system account keeps the file, or while the
// machine wants to be asked. Read it before the queries whose answers it is to stand for.
std::optional<TopologyStamp> topologyStamp();

} // namespace nsh::device
