// The three editions of the outside backup application: available when the edition is
// installed, offering its backup jobs as options, opening the application or running a job.
#pragma once

#include "launcher/ActionEA.h"

namespace nsh::launcher {

inline constexpr const char* kKoboldProActionId = "com.Nemro.EventsActions.KoboldBackupManagerPro";
inline constexpr const char* kKoboldHomeActionId = "com.Nemro.EventsActions.KoboldBackupManagerHome";
inline constexpr const char* kKoboldAssistantActionId = "com.Nemro.EventsActions.KoboldAssistant";

class ActionKoboldBackup : public ActionEA {
public:
    // Job names are listed in UTF-8, so the option that comes back to run one is UTF-8 too.
    bool optionsAreUtf8() const override { return true; }

    void execute(const CommandWords& words) override;
    void listOptions() override;
    bool isAvailable() override;

    const std::u16string& productId() const { return m_productId; }

protected:
    ActionKoboldBackup(LauncherContext& context, std::string id, std::string product, std::string displayName);

private:
    std::u16string m_productId;
};

class ActionKoboldBackupManagerPro : public ActionKoboldBackup {
public:
    explicit ActionKoboldBackupManagerPro(LauncherContext& context);
};

class ActionKoboldBackupManagerHome : public ActionKoboldBackup {
public:
    explicit ActionKoboldBackupManagerHome(LauncherContext& context);
};

class ActionKoboldBackupAssistant : public ActionKoboldBackup {
public:
    explicit ActionKoboldBackupAssistant(LauncherContext& context);
};

} // namespace nsh::launcher
