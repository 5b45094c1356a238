// Everything the controller, the operators and the factories reach outside themselves: the
// service's bus root, the machine's present devices, drive access and the start-up clock. The
// launcher is reached through the launcher client (common/system/LauncherClient.h).
#pragma once

#include "service/DevicePresence.h"
#include "service/WaitClock.h"

#include <filesystem>

class DispatcherRoot;

struct ServiceContext {
    DispatcherRoot& root;
    DevicePresence& presence;
    DeviceOpener& opener;
    WaitClock& clock;
    // The service's own folder: the button-off list and the trace file.
    std::filesystem::path dataFolder;
};
