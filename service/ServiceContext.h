// Everything the controller, the operators and the factories reach outside themselves.
#pragma once

#include "service/DevicePresence.h"
#include "service/ServiceBus.h"
#include "service/ServiceLauncher.h"
#include "service/WaitClock.h"

#include <filesystem>

struct ServiceContext {
    ServiceBus& bus;
    ServiceLauncher& launcher;
    DevicePresence& presence;
    DeviceOpener& opener;
    WaitClock& clock;
    // The service's own folder: the button-off list and the trace file.
    std::filesystem::path dataFolder;
};
