// The lock that puts the machine hive's owners in a row where two must not act at once: one owner
// publishes the readers' copy, or moves an older layout's live files aside, while the others wait.
#pragma once

#include <filesystem>

namespace nsh::registry {

class OwnersLock {
public:
    // Waits for the owners' lock of the machine hive at HIVE. The lock is a file of the owner's,
    // 0600, that no other account can open and so cannot hold; one of another owner (planted while
    // the folder was open to all, in older layouts) is removed and made again.
    explicit OwnersLock(const std::filesystem::path& hive);
    ~OwnersLock();
    OwnersLock(const OwnersLock&) = delete;
    OwnersLock& operator=(const OwnersLock&) = delete;

    // False when the lock file could not be opened or locked: the caller then does nothing.
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

} // namespace nsh::registry
