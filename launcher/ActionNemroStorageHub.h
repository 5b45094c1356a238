// The main program's action: opens one of its panels for a device, has the status item lock or
// unlock the device, unmounts a disk's volumes, or just starts the main program.
#pragma once

#include "launcher/ActionEA.h"

namespace nsh::launcher {

inline constexpr const char* kStorageHubActionId = "com.nemro.EventsActions.storagehub";

class ActionNemroStorageHub : public ActionEA {
public:
    explicit ActionNemroStorageHub(LauncherContext& context);

    void execute(const CommandWords& words) override;
    void listOptions() override;
    void printDetails() override;

private:
    void mountUnmount(const std::string& diskWord);
};

} // namespace nsh::launcher
