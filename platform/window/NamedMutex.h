// A named mutex of one user's session, for single instances: an flock'ed lock file under the
// user's run folder. The lock goes with the process, however it ends.
#pragma once

#include <string>
#include <string_view>

namespace nsh::window {

inline constexpr int kErrorAlreadyExists = 183;

class NamedMutex {
public:
    // Takes the mutex NAME when no other holder has it. error(): 0 when this object holds it,
    // kErrorAlreadyExists when another holder (another process, or another object) has it, or the
    // Windows error code of a failure (123 name refused, 5 folder not the user's).
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();

    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool isHeld() const { return m_fd >= 0; }
    int error() const { return m_error; }
    // For a failure other than kErrorAlreadyExists: what could not be had and why, naming the
    // folder ("/r/run/user-1000: Permission denied").
    const std::string& reason() const { return m_reason; }

private:
    int m_fd = -1;
    int m_error = 0;
    std::string m_reason;
};

} // namespace nsh::window
