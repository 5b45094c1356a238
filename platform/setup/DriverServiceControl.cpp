// Driver services: the entry in the service database, the driver in the kernel host.
#include "platform/setup/DriverServiceControl.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "platform/service/ServiceManager.h"
#include "platform/setup/DeviceInstallerHost.h"
#include "platform/setup/SetupApi.h"

#include <unistd.h>

namespace nsh::setup {

// Gives driver services handle-based calls by splitting the work between two places: opening and
// deleting go to the service database, while starting, stopping and querying go to the installed
// device installer host. One record type serves for both kinds of handle, and its manager flag
// tells them apart. A manager handle must be opened first, as opening a service demands one; the
// service handle then carries just the name, which later calls pass on. Failures leave their
// reason in the last error.
struct ServiceHandleRecord {
    bool manager = false;
    std::wstring name;
};

namespace {

// Returns false so that a caller can set the error and leave in one statement.
bool fail(uint32_t error)
{
    SetLastError(error);
    return false;
}

bool isService(SC_HANDLE handle) { return handle && !handle->manager; }

} // namespace

SC_HANDLE OpenSCManagerW()
{
    if (uint32_t error = service::ServiceManager::checkManagerAccess()) {
        SetLastError(error);
        return nullptr;
    }
    return new ServiceHandleRecord{true, {}};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const std::wstring& name)
{
    if (!manager || !manager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    registry::RegistryKey key;
    // The name is checked before it becomes part of a key path. A bad name and a key that cannot
    // be opened give the same error.
    if (!registry::RegistryKey::isValidKeyName(name) ||
        registry::RegistryKey::open(registry::Hive::LocalMachine, service::ServiceManager::serviceKeyPath(name),
                                    registry::Access::Read, key) != registry::Result::Success) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return new ServiceHandleRecord{false, name};
}

bool StartServiceW(SC_HANDLE service)
{
    if (!isService(service))
        return fail(ERROR_INVALID_HANDLE);
    auto* host = deviceInstallerHost();
    if (!host)
        return fail(ERROR_NOT_SUPPORTED);
    if (uint32_t error = host->startDriver(service->name))
        return fail(error);
    return true;
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS& status)
{
    if (!isService(service))
        return fail(ERROR_INVALID_HANDLE);
    if (control != SERVICE_CONTROL_STOP)
        return fail(ERROR_INVALID_PARAMETER);
    auto* host = deviceInstallerHost();
    if (!host)
        return fail(ERROR_NOT_SUPPORTED);
    uint32_t error = host->stopDriver(service->name);
    // The state is asked for after a refused stop too, so the caller learns what the driver is
    // doing even when false is returned. The preset value stands if the query writes none.
    uint32_t state = SERVICE_STOPPED;
    host->driverState(service->name, state);
    status.dwCurrentState = state;
    if (error)
        return fail(error);
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS& status)
{
    if (!isService(service))
        return fail(ERROR_INVALID_HANDLE);
    auto* host = deviceInstallerHost();
    if (!host)
        return fail(ERROR_NOT_SUPPORTED);
    uint32_t state = SERVICE_STOPPED;
    // On failure the caller's status keeps its former contents, unlike in ControlService.
    if (uint32_t error = host->driverState(service->name, state))
        return fail(error);
    status.dwCurrentState = state;
    return true;
}

bool DeleteService(SC_HANDLE service)
{
    if (!isService(service))
        return fail(ERROR_INVALID_HANDLE);
    // The service existed when the handle was opened, so an entry that is gone by now is reported
    // as already marked for deletion.
    if (uint32_t error = service::ServiceManager::remove(service->name))
        return fail(error == service::kErrorFileNotFound ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
    return true;
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    if (!handle)
        return fail(ERROR_INVALID_HANDLE);
    delete handle;
    return true;
}

// Changes nothing in the process; the answer depends on the effective uid alone.
bool EnableLoadDriverPrivilege() { return paths::isSystemAccount(::geteuid()); }

} // namespace nsh::setup
