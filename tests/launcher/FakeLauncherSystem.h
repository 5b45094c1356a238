// A fake machine for the launcher: windows that exist or appear after some lookups, recorded
// posts, sends and program starts, disks with volumes, logical drives and a console user.
#pragma once

#include "launcher/LauncherSystem.h"

#include <map>
#include <set>

namespace nsh::launcher::test {

struct SentCopyData {
    std::string title;
    uint32_t code;
    std::string payload; // the bytes as sent, the terminating zero included
};

struct FakeVolume {
    VolumeInfo info;
    bool lockable = true;
    bool dismountable = true;
    // What was done to it, in order: "lock", "unlock", "dismount", "eject", "offline".
    std::vector<std::string> operations;
};

inline FakeVolume volume(std::string path, std::string letter, std::filesystem::path rootFolder)
{
    FakeVolume v;
    v.info = VolumeInfo{std::move(path), std::move(letter), std::move(rootFolder)};
    return v;
}

class FakeLauncherSystem : public LauncherSystem {
public:
    // ANSI here is Latin-1: each byte is the code point of the same number.
    std::optional<std::wstring> ansiToWide(std::string_view text) override
    {
        std::wstring wide;
        for (unsigned char c : text)
            wide.push_back(static_cast<wchar_t>(c));
        return wide;
    }
    std::optional<std::string> wideToAnsi(std::wstring_view text) override
    {
        std::string narrow;
        for (wchar_t c : text) {
            if (c < 0 || c > 0xFF)
                return std::nullopt;
            narrow.push_back(static_cast<char>(c));
        }
        return narrow;
    }

    std::filesystem::path moduleFolder() override { return modulePath; }

    bool notificationWindowExists(const std::string& title) override
    {
        ++lookups[title];
        return windows.count(title) != 0;
    }
    bool postCommand(const std::string& title, uint32_t code) override
    {
        posted.emplace_back(title, code);
        return windows.count(title) != 0;
    }
    bool sendCopyData(const std::string& title, uint32_t code, const std::vector<uint8_t>& bytes,
                      std::chrono::milliseconds timeout) override
    {
        if (windows.count(title) == 0)
            return false;
        sent.push_back({title, code, std::string(bytes.begin(), bytes.end())});
        lastTimeout = timeout;
        return true;
    }
    // Each request to the main program is made a nanosecond after the one before.
    uint64_t monotonicNow() override { return ++clock; }
    // A pause lets a started program's window come up after the configured number of pauses.
    void pause(std::chrono::milliseconds) override
    {
        ++pauses;
        for (auto& [title, remaining] : appearing) {
            if (remaining > 0 && --remaining == 0)
                windows.insert(title);
        }
    }

    bool startProgram(const std::vector<std::string>& argv) override
    {
        started.push_back(argv);
        if (!argv.empty()) {
            auto it = windowOfProgram.find(std::filesystem::path(argv[0]).filename().string());
            if (it != windowOfProgram.end())
                appearing[it->second.first] = it->second.second;
        }
        return true;
    }
    bool openDocument(const std::filesystem::path& target) override
    {
        opened.push_back(target);
        return true;
    }

    std::vector<int> diskNumbers() override
    {
        std::vector<int> numbers;
        for (const auto& [disk, volumes] : disks)
            numbers.push_back(disk);
        return numbers;
    }
    std::vector<VolumeInfo> volumesOfDisk(int diskNumber) override
    {
        std::vector<VolumeInfo> infos;
        for (const FakeVolume& volume : disks[diskNumber])
            infos.push_back(volume.info);
        return infos;
    }
    std::unique_ptr<VolumeControl> openVolume(const std::string& path) override;
    std::vector<LogicalDrive> logicalDrives() override { return drives; }
    std::optional<ConsoleUser> consoleUser() override { return user; }
    std::filesystem::path backupLibraryPath() override { return libraryPath; }

    // Starting the program of that file name makes the window of that title appear after that
    // many pauses of the launcher's wait (0: never).
    void programOpensWindow(const std::string& file, const std::string& title, int afterPauses)
    {
        windowOfProgram[file] = {title, afterPauses};
    }

    std::filesystem::path modulePath = "/opt/nemro";
    std::filesystem::path libraryPath;
    std::set<std::string> windows;
    std::map<std::string, int> lookups;
    std::vector<std::pair<std::string, uint32_t>> posted;
    std::vector<SentCopyData> sent;
    uint64_t clock = 0;
    std::chrono::milliseconds lastTimeout{0};
    int pauses = 0;
    std::vector<std::vector<std::string>> started;
    std::vector<std::filesystem::path> opened;
    std::map<int, std::vector<FakeVolume>> disks;
    std::vector<LogicalDrive> drives;
    std::optional<ConsoleUser> user = ConsoleUser{1000, 1};

private:
    std::map<std::string, std::pair<std::string, int>> windowOfProgram;
    std::map<std::string, int> appearing;
};

class FakeVolumeControl : public VolumeControl {
public:
    explicit FakeVolumeControl(FakeVolume& volume) : m_volume(volume) {}
    bool lock() override { return note("lock", m_volume.lockable); }
    bool unlock() override { return note("unlock", true); }
    bool dismount() override { return note("dismount", m_volume.dismountable); }
    bool ejectMedia() override { return note("eject", true); }
    bool takeOffline() override { return note("offline", true); }

private:
    bool note(const char* operation, bool result)
    {
        m_volume.operations.emplace_back(operation);
        return result;
    }
    FakeVolume& m_volume;
};

inline std::unique_ptr<VolumeControl> FakeLauncherSystem::openVolume(const std::string& path)
{
    for (auto& [disk, volumes] : disks)
        for (FakeVolume& volume : volumes)
            if (volume.info.path == path)
                return std::make_unique<FakeVolumeControl>(volume);
    return nullptr;
}

} // namespace nsh::launcher::test
