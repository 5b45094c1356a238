// Waiting, with the generous deadline of every wait in the tests, until a service of the
// project's service manager reports a state.
#pragma once

#include "platform/service/ServiceManager.h"
#include "support/WaitFor.h"

#include <string>

namespace nsh::test {

inline bool waitForServiceState(const std::wstring& name, uint32_t state)
{
    nsh::service::ServiceStatus status;
    return waitFor([&] {
        return nsh::service::ServiceManager::queryStatus(name, status) == 0 && status.currentState == state;
    });
}

} // namespace nsh::test
