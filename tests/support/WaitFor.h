// The one wait of the tests: for a condition that another thread or process brings about, looked
// at again after short pauses, with a generous deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace nsh::test {

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A file another process writes: there, with something in it.
inline bool waitForFile(const std::filesystem::path& file)
{
    return waitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(file, error) > 0 && !error;
    });
}

} // namespace nsh::test
