// Waiting in tests for a condition that another process brings about, with a generous deadline.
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

inline bool waitForFile(const std::filesystem::path& file)
{
    return waitFor([&] { return std::filesystem::exists(file); });
}

} // namespace nsh::test
