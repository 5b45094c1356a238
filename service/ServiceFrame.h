// The device service's frame: the program entry with its command verbs, the service main routine
// with its start-up order, the control handler, the main loop and the orderly stop.
#pragma once

#include "platform/service/ServiceTypes.h"
#include "service/DeviceOperatorFactory.h"
#include "service/ServiceContext.h"
#include "service/ServiceMessageLoop.h"

#include <memory>
#include <mutex>
#include <string>

class DeviceController;

namespace nsh::service {
class ServiceStatusHandle;
}

inline constexpr const wchar_t* kServiceName = L"NemroStorageHubService";

// The service's bus root as the frame owns it: the bus its objects use.
class ServiceRoot {
public:
    virtual ~ServiceRoot() = default;
    virtual ServiceBus& bus() = 0;
};

// What the frame builds on, so that tests run it on fakes: each piece is made at its step.
struct ServiceBackends {
    std::function<std::unique_ptr<ServiceMessageLoop>()> makeLoop;
    // The USB bridge library: a handle, or null when the library or an entry group is missing.
    std::function<void*()> loadUsbBridge;
    std::function<std::unique_ptr<ServiceRoot>()> makeRoot;
    std::function<std::unique_ptr<ServiceLauncher>()> makeLauncher;
    std::function<std::unique_ptr<DevicePresence>()> makePresence;
    std::function<std::unique_ptr<DeviceOpener>()> makeOpener;
    std::function<std::unique_ptr<WaitClock>()> makeClock;
    DeviceOperatorFactoryBuilder factories;
};

// The process's one service object, made on first use and kept to the end of the process.
class ServiceController {
public:
    static ServiceController& instance();

    // The control handler: posts to the main thread and reports; 120 for what it does not handle.
    uint32_t handleControl(uint32_t control, uint32_t eventType, const uint8_t* eventData, size_t eventSize);

    // Changes the record and reports it, under one lock.
    void setState(uint32_t state, uint32_t waitHint = 0, uint32_t checkPoint = 0);
    void advanceCheckPoint();
    nsh::service::ServiceStatus status();

private:
    friend void serviceMain(ServiceBackends& backends);
    ServiceController() = default;
    void report();

    void* m_usbBridge = nullptr;
    nsh::service::ServiceStatusHandle* m_statusHandle = nullptr;
    nsh::service::ServiceStatus m_status{};
    ServiceMessageLoop* m_mainLoop = nullptr;
    DeviceController* m_controller = nullptr;
    std::mutex m_lock;
};

// The verbs: 0 on success, else the Windows error code.
uint32_t runServiceCommand(const std::wstring& verb);
void serviceMain(ServiceBackends& backends);
// The process exit code: the low 8 bits of CODE, the full code on standard error.
int serviceEntry(int argc, char** argv, ServiceBackends& backends);
