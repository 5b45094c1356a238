// The machine's side of the setup wire: one request of a program outside the machine, checked
// field by field and answered by the device installer.
#pragma once

#include "platform/setup/DeviceInstallerHost.h"

#include <nlohmann/json.hpp>

namespace nsh::simulator::setup {

// Only a caller with administrative rights reaches the installer (the package's installer runs
// with them); others get ERROR_ACCESS_DENIED.
nlohmann::json handleSetupRequest(nsh::setup::DeviceInstallerHost& host, const nlohmann::json& request,
                                  bool callerIsAdministrator);

} // namespace nsh::simulator::setup
