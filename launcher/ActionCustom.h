// The custom action: starts the program, or opens the document or folder, that the user stored.
#pragma once

#include "launcher/ActionEA.h"

namespace nsh::launcher {

inline constexpr const char* kCustomActionId = "com.Nemro.EventsActions.CustomAction";

class ActionCustom : public ActionEA {
public:
    explicit ActionCustom(LauncherContext& context);
    void execute(const CommandWords& words) override;
};

} // namespace nsh::launcher
