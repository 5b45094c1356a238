// The service manager: the service database in the machine hive (one key per service below
// SYSTEM\CurrentControlSet\Services), and install, remove, start, control and status of a
// service. Every operation returns 0 or a Windows error code.
#pragma once

#include "platform/service/ServiceTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::service {

struct ServiceConfig {
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t startType = kServiceAutoStart;
    uint32_t errorControl = kServiceErrorNormal;
    // The image's full path in double quotes, optionally followed by arguments.
    std::wstring binaryPath;
    std::wstring account = L"LocalSystem";
};

class ServiceManager {
public:
    // The database key of a service, below the machine hive's root.
    static std::wstring serviceKeyPath(const std::wstring& name);

    // The caller may change the database and control services only as the system account
    // (5 otherwise), as the manager opened for creating services demands.
    static uint32_t checkManagerAccess();

    // 1073 when an entry of that name exists; 123 for a name that cannot be one.
    static uint32_t create(const std::wstring& name, const ServiceConfig& config);
    // Removes the entry; 1060 when there is none. A running instance goes on until it stops.
    static uint32_t remove(const std::wstring& name);
    static uint32_t queryConfig(const std::wstring& name, ServiceConfig& config);

    // Starts the image detached and waits until its dispatcher has connected: 1056 when an instance
    // runs, 1060 without an entry, 2 when the image cannot be run, 1053 when the started process
    // ended or did not connect in time.
    static uint32_t start(const std::wstring& name, const std::vector<std::wstring>& arguments = {});

    // Sends a control a program may send (stop, pause, continue, interrogate or 128..255) and
    // gives the status after the service's handler ran. 1062 when no instance runs, 1052 for a
    // control the service does not accept, 1061 while it is starting or stopping, the handler's
    // own error when it refused the control.
    static uint32_t control(const std::wstring& name, uint32_t control, ServiceStatus& status);

    // Delivers a control that only the system raises (shutdown, device events, power events,
    // session changes), with its event data; refused (5) for any other account.
    static uint32_t deliverSystemControl(const std::wstring& name, uint32_t control, uint32_t eventType,
                                         const std::vector<uint8_t>& eventData, ServiceStatus& status);

    // The last status the service reported; a stopped service gives SERVICE_STOPPED.
    static uint32_t queryStatus(const std::wstring& name, ServiceStatus& status);
};

} // namespace nsh::service
