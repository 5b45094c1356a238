// Waiting, with the generous deadline of every wait in the tests, until a service of the
// project's service manager reports a state.
#pragma once

#include "platform/paths/RuntimePaths.h"
#include "platform/service/ServiceManager.h"
#include "support/WaitFor.h"

#include <filesystem>
#include <optional>
#include <string>

namespace nsh::test {

inline bool waitForServiceState(const std::wstring& name, uint32_t state)
{
    nsh::service::ServiceStatus status;
    return waitFor([&] {
        return nsh::service::ServiceManager::queryStatus(name, status) == 0 && status.currentState == state;
    });
}

// The service reports running before its bus root exists, and a program's text sent meanwhile
// is not heard (the programs register again every second for this): a test that speaks to the
// service at once waits for the running state and then for the service's pipe, which appears
// only once it is listening.
inline bool waitForServiceReachable(const std::wstring& name)
{
    std::optional<std::filesystem::path> pipe = nsh::paths::pipePath("com.nemro.storagehub.service.dispatcherroot");
    return waitForServiceState(name, nsh::service::kServiceRunning) && pipe
        && waitFor([&] { return std::filesystem::exists(*pipe); });
}

} // namespace nsh::test
