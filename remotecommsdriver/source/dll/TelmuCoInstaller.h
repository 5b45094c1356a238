// The exports of the eSATA co-installer: the installer's entry for every installation function on
// a disk, and the entries the driver package's own installer calls by name.
#pragma once

#include "platform/setup/SetupTypes.h"

#include <cstdint>

extern "C" {

// The module's attach and detach notifications (reasons as on Windows: 0 detach, 1 attach,
// 2 thread attach, 3 thread detach). Returns 1.
int DllMain(void* module, uint32_t reason, void* reserved);

uint32_t TELMU_CoInstall(uint32_t installFunction, nsh::setup::HDEVINFO set, nsh::setup::SP_DEVINFO_DATA* element,
                         nsh::setup::COINSTALLER_CONTEXT_DATA* context);
int TELMU_Deduce(nsh::setup::HDEVINFO set, nsh::setup::SP_DEVINFO_DATA* element);
uint32_t TELMU_DeviceGrab();
uint32_t TELMU_DeviceFree();
uint32_t TELMU_DriverInstall();
uint32_t TELMU_DriverUninstall();
uint32_t TELMU_DriverDelete();
uint32_t TELMU_DriverKill();
uint32_t TELMU_PromptReboot();
uint32_t TELMU_PromptRebootIfW2k();

} // extern "C"

// The shapes of the exports, for callers that look them up by name.
using TelmuCoInstallRoutine = uint32_t (*)(uint32_t, nsh::setup::HDEVINFO, nsh::setup::SP_DEVINFO_DATA*,
                                           nsh::setup::COINSTALLER_CONTEXT_DATA*);
using TelmuPackageRoutine = uint32_t (*)();
