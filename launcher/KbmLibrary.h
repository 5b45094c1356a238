// Calls into the outside backup application's library. Each call loads the library from its one
// fixed absolute path, looks the function up, calls it and frees the library again.
#pragma once

#include "launcher/LauncherSystem.h"

#include <filesystem>
#include <functional>
#include <string>

namespace nsh::launcher {

class KbmLibrary {
public:
    explicit KbmLibrary(std::filesystem::path libraryPath) : m_path(std::move(libraryPath)) {}

    // False when the library or the function cannot be found.
    bool isInstalled(const std::u16string& product) const;
    // Hands each job name to the sink, in the library's order; nothing when missing.
    void enumJobs(const std::u16string& product, const std::function<void(std::u16string_view)>& sink) const;
    // Nothing happens when the library, the console user or the function is missing.
    void open(const std::u16string& product, const std::optional<ConsoleUser>& user) const;
    void runJob(const std::u16string& product, const std::u16string& job, const std::optional<ConsoleUser>& user) const;

private:
    std::filesystem::path m_path;
};

} // namespace nsh::launcher
