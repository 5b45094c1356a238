// The service-manager calls a co-installer makes on a kernel driver's service: open, start, stop,
// query and delete. The entry lives in the service database (platform/service); loading and
// unloading the driver is the kernel host's, reached through the device installer host.
#pragma once

#include <cstdint>
#include <string>

namespace nsh::setup {

struct ServiceHandleRecord;
using SC_HANDLE = ServiceHandleRecord*;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

struct SERVICE_STATUS {
    uint32_t dwServiceType = 1; // SERVICE_KERNEL_DRIVER
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwWin32ExitCode = 0;
};

// Null on failure, with the reason in GetLastError.
SC_HANDLE OpenSCManagerW();
SC_HANDLE OpenServiceW(SC_HANDLE manager, const std::wstring& name);
bool StartServiceW(SC_HANDLE service);
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS& status);
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS& status);
// Removes the service's entry from the database; a loaded driver stays until it is stopped.
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);

// Enables SeLoadDriverPrivilege in the process token: only an administrator (root, or the owner
// of NSH_ROOT) holds it.
bool EnableLoadDriverPrivilege();

} // namespace nsh::setup
