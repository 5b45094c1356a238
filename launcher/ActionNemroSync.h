// The maker's sync program, which lives at the root of a drive's volume.
#pragma once

#include "launcher/ActionEA.h"

#include <optional>

namespace nsh::launcher {

inline constexpr const char* kNemroSyncActionId = "com.Nemro.EventsActions.NemroSync";
inline constexpr const char* kNemroSyncProgramFile = "nemrosync";

class ActionNemroSync : public ActionEA {
public:
    explicit ActionNemroSync(LauncherContext& context);

    // Word 3 is the disk number of the drive whose button was pressed: only a sync program on
    // that drive's own volumes runs, never one that another attached volume carries.
    void execute(const CommandWords& words) override;
    bool isAvailable() override;
    void printDetails() override;

    // The first sync program at a volume root, on the given disk or, without one, on any disk.
    std::filesystem::path findSyncProgram(std::optional<int> diskNumber);
};

} // namespace nsh::launcher
