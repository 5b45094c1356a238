// The maker's backup program: offered with one option per removable or fixed drive, started
// with "/" and the chosen drive letter.
#pragma once

#include "launcher/ActionEA.h"

namespace nsh::launcher {

inline constexpr const char* kNemroBackupActionId = "com.Nemro.EventsActions.NemroBackup";
inline constexpr const wchar_t* kNemroBackupUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{E2A8C415-9D0F-4B63-A7E2-6C41F83B09D7}";
inline constexpr const char* kNemroBackupProgramFile = "NemroBackup";

class ActionNemroBackup : public ActionEA {
public:
    explicit ActionNemroBackup(LauncherContext& context);

    void execute(const CommandWords& words) override;
    void listOptions() override;
    bool isAvailable() override;
    void printDetails() override;

    // The install location joined to the program's file name; empty when not installed.
    std::filesystem::path nemroBackupPath();
    // The drive-letter parameter of an option ("Label (F:)" or "F:" give "/F:"); nothing for an
    // option in any other form.
    static std::optional<std::string> driveParameter(const std::string& option);
};

} // namespace nsh::launcher
