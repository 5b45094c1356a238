// The service frame: verbs through the service manager, start-up in order, the main loop fed by
// the control handler, and the stop that reports its progress.
#include "service/ServiceFrame.h"

#include "common/bus/DispatcherRoot.h"
#include "common/bus/PipeServer.h"
#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/service/DeviceBroadcast.h"
#include "platform/service/MachineEvents.h"
#include "platform/service/ServiceDispatcher.h"
#include "platform/service/ServiceManager.h"
#include "platform/shell/ShellFolders.h"
#include "platform/text/Utf8.h"
#include "platform/window/EventLoop.h"
#include "platform/window/RunsTimer.h"
#include "service/DeviceController.h"
#include "service/MachineDevices.h"
#include "service/ServiceDataFolder.h"
#include "service/SessionAdmission.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace nsh::service;

namespace {

constexpr uint32_t kControlsAccepted = 0xC7;
constexpr uint32_t kStopWaitHint = 1500;
// An unknown verb is refused like an invalid argument.
constexpr uint32_t kErrorUnknownVerb = kErrorInvalidParameter;
// ERROR_PIPE_NOT_CONNECTED: the exit code of a start whose pipe could not be made.
constexpr uint32_t kErrorPipeNotAvailable = 233;

// While the stop deletes the drives (each operator finishing its queued command), the manager
// learns that the stop advances: the checkpoint rises well within every wait hint.
class StopProgress {
public:
    explicit StopProgress(ServiceController& controller)
        : m_thread([this, &controller] {
              std::unique_lock lock(m_mutex);
              while (!m_done) {
                  if (m_changed.wait_for(lock, std::chrono::milliseconds(kStopWaitHint / 3), [this] { return m_done; }))
                      break;
                  controller.advanceCheckPoint();
              }
          })
    {
    }
    ~StopProgress()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

ServiceController& ServiceController::instance()
{
    static ServiceController* controller = [] {
        logMessage("Creating service singleton\n");
        return new ServiceController();
    }();
    return *controller;
}

void ServiceController::report()
{
    if (m_statusHandle != nullptr)
        setServiceStatus(m_statusHandle, m_status);
}

void ServiceController::setState(uint32_t state, uint32_t waitHint, uint32_t checkPoint)
{
    std::lock_guard lock(m_lock);
    m_status.currentState = state;
    m_status.win32ExitCode = 0;
    m_status.waitHint = waitHint;
    m_status.checkPoint = checkPoint;
    report();
}

void ServiceController::advanceCheckPoint()
{
    std::lock_guard lock(m_lock);
    if (m_status.currentState != kServiceStopPending)
        return;
    ++m_status.checkPoint;
    report();
}

ServiceStatus ServiceController::status()
{
    std::lock_guard lock(m_lock);
    return m_status;
}

std::vector<uint8_t> ServiceController::takeEventRecord(int64_t key)
{
    std::lock_guard lock(m_lock);
    auto found = m_eventRecords.find(key);
    if (found == m_eventRecords.end())
        return {};
    std::vector<uint8_t> record = std::move(found->second);
    m_eventRecords.erase(found);
    return record;
}

uint32_t ServiceController::handleControl(uint32_t control, uint32_t eventType, const uint8_t* eventData,
                                          size_t eventSize)
{
    using nsh::window::ThreadMessage;
    uint32_t result = kErrorSuccess;
    std::lock_guard lock(m_lock);
    auto post = [this](uint32_t message, uint64_t wParam, int64_t lParam) {
        if (!m_mainLoop || !m_mainLoop->postThreadMessage(ThreadMessage{message, wParam, lParam}))
            logMessage("ServiceController::handleControl: the main thread took no message 0x%x\n", message);
    };
    switch (control) {
    case kControlStop:
        post(WM_SERVICE_STOP, 0, 0);
        m_status.currentState = kServiceStopPending;
        m_status.win32ExitCode = 0;
        m_status.checkPoint = 0;
        m_status.waitHint = kStopWaitHint;
        break;
    case kControlPause:
        m_status.currentState = kServicePaused;
        break;
    case kControlContinue:
        m_status.currentState = kServiceRunning;
        break;
    case kControlShutdown:
        post(WM_SERVICE_EVENT, DeviceController::kShutdownKind, 0);
        break;
    case kControlDeviceEvent: {
        // The record is valid only during this call: the main thread gets a copy of what its
        // size field names, never more than arrived, kept here under the key in lParam.
        std::vector<uint8_t> record;
        if (eventData != nullptr && eventSize >= 4) {
            uint32_t size = uint32_t(eventData[0]) | uint32_t(eventData[1]) << 8 | uint32_t(eventData[2]) << 16
                | uint32_t(eventData[3]) << 24;
            record.assign(eventData, eventData + std::min<size_t>(size, eventSize));
        }
        int64_t key = m_nextEventRecord++;
        m_eventRecords.emplace(key, std::move(record));
        post(WM_SERVICE_EVENT, eventType, key);
        break;
    }
    case kControlPowerEvent:
        if (eventType == 0 || eventType == 4)
            m_status.currentState = kServicePaused;
        else if (eventType == 7 || eventType == 8)
            m_status.currentState = kServiceRunning;
        break;
    case kControlSessionChange:
        post(WM_SERVICE_EVENT, DeviceController::kSessionChangeKind, eventType);
        break;
    default:
        logMessage("received another control\n");
        result = kErrorCallNotImplemented;
        break;
    }
    report();
    return result;
}

void logMainLoopWaiting()
{
    logMessage("waiting for msg/evt in main loop...");
}

void serviceMain(ServiceBackends& backends)
{
    if (isLogEnabled())
        setLogEnabled(true);
    setLogFileName(kLogFileName);
    logMessage("run Nemro Storage Hub daemon");
    const std::filesystem::path dataFolder = nsh::paths::serviceDataDirectory();
    if (!serviceData::ensureFolder(dataFolder))
        logMessage("serviceMain: the data folder %s cannot be used\n", dataFolder.c_str());
    if (backends.loadSettings)
        backends.loadSettings(dataFolder);

    ServiceController& sc = ServiceController::instance();
    // This thread's loop: the bus root's deliveries, the button-poll timer routines and the
    // controls' thread messages all reach the main thread through it.
    std::shared_ptr<nsh::window::EventLoop> loop = nsh::window::EventLoop::current();
    {
        std::lock_guard lock(sc.m_lock);
        sc.m_status = ServiceStatus{kServiceWin32, kServiceStartPending, kControlsAccepted, 0, 0, 0, 0};
        sc.m_mainLoop = loop;
        sc.m_eventRecords.clear();
    }

    ServiceStatusHandle* handle = registerServiceCtrlHandler(
        kServiceName, [&sc](uint32_t control, uint32_t eventType, const uint8_t* data, size_t size) {
            return sc.handleControl(control, eventType, data, size);
        });
    if (handle == nullptr) {
        logMessage("serviceMain: the control handler could not be registered\n");
        return;
    }
    {
        std::lock_guard lock(sc.m_lock);
        sc.m_statusHandle = handle;
    }

    uint64_t notifications[3] = {registerDeviceNotification(handle, kDiskInterfaceGuid),
                                 registerDeviceNotification(handle, kVolumeInterfaceGuid),
                                 registerDeviceNotification(handle, kHidInterfaceGuid)};
    if (notifications[0] == 0 || notifications[1] == 0 || notifications[2] == 0) {
        logMessage("serviceMain: device notifications could not be registered\n");
        for (uint64_t n : notifications)
            if (n != 0)
                unregisterDeviceNotification(n);
        sc.setState(kServiceStopped);
        return;
    }
    sc.setState(kServiceRunning);

    sc.m_usbBridge = backends.loadUsbBridge ? backends.loadUsbBridge() : nullptr;
    if (sc.m_usbBridge != nullptr)
        logMessage("Initalize the API entries success");
    else
        logMessage("Initalize the API entries fail! error: %d", 126);

    // The runs of what callers cause in the log end by the main loop's timer, whichever thread
    // counted them.
    nsh::window::RunsTimer callerRuns({&CallerLines::leftOut(), &invalidRootNames()});
    std::unique_ptr<DispatcherRoot> root = DispatcherRoot::createServiceRoot(mayUseServicePipe);
    // Each delivery of the bus is a batch of messages of the main loop: the wait is logged again.
    root->setDeliveryObserver(logMainLoopWaiting);
    if (!root->isListening()) {
        // A service no program can reach does not stay RUNNING: it stops with an exit code the
        // manager reports.
        logMessage("serviceMain: the service's pipe could not be made; no program can reach the service\n");
        root.reset();
        for (uint64_t n : notifications)
            unregisterDeviceNotification(n);
        {
            std::lock_guard lock(sc.m_lock);
            sc.m_status.currentState = kServiceStopped;
            sc.m_status.win32ExitCode = kErrorPipeNotAvailable;
            sc.m_status.checkPoint = 0;
            sc.m_status.waitHint = 0;
            sc.report();
            sc.m_mainLoop.reset();
        }
        return;
    }
    std::unique_ptr<DevicePresence> presence = backends.makePresence ? backends.makePresence()
                                                                   : std::make_unique<MachineDevicePresence>();
    auto opener = std::make_unique<MachineDeviceOpener>();
    std::unique_ptr<WaitClock> clock = backends.makeClock ? backends.makeClock() : std::make_unique<SteadyWaitClock>();
    ServiceContext context{*root, *presence, *opener, *clock, dataFolder};
    auto controller = std::make_unique<DeviceController>(context, backends.factories);
    {
        std::lock_guard lock(sc.m_lock);
        sc.m_controller = controller.get();
    }
    controller->enumeratePresentDevices();

    // The alertable wait: window tasks (the bus root's deliveries) and timer routines run inside
    // getMessage; each thread message is handled here in order.
    for (;;) {
        logMainLoopWaiting();
        nsh::window::ThreadMessage message;
        if (!loop->getMessage(message))
            continue;
        if (message.message == WM_SERVICE_STOP)
            break;
        if (message.message != WM_SERVICE_EVENT)
            continue;
        if (message.wParam == DeviceController::kShutdownKind || message.wParam == DeviceController::kSessionChangeKind) {
            controller->onSessionOrShutdown(static_cast<uint32_t>(message.wParam), static_cast<uint32_t>(message.lParam));
        } else {
            std::vector<uint8_t> record = sc.takeEventRecord(message.lParam);
            if (message.wParam == kDeviceNodesChanged)
                controller->reconcilePresentDevices();
            else
                controller->onDeviceInterfaceEvent(static_cast<uint32_t>(message.wParam), record.data(), record.size());
        }
    }

    {
        StopProgress progress(sc);
        {
            std::lock_guard lock(sc.m_lock);
            sc.m_controller = nullptr;
        }
        controller.reset();
        sc.advanceCheckPoint();
        root.reset();
        for (uint64_t n : notifications)
            unregisterDeviceNotification(n);
    }
    sc.setState(kServiceStopped);
    logMessage("exit Nemro Storage Hub daemon");
    {
        std::lock_guard lock(sc.m_lock);
        sc.m_mainLoop.reset();
        sc.m_eventRecords.clear();
    }
}

uint32_t runServiceCommand(const std::wstring& verb)
{
    logMessage("Command : %s", nsh::text::toUtf8(verb).c_str());
    if (uint32_t error = ServiceManager::checkManagerAccess())
        return error;
    ServiceStatus status;
    auto controlTo = [&](uint32_t control, uint32_t pending, uint32_t done) -> uint32_t {
        if (uint32_t error = ServiceManager::control(kServiceName, control, status))
            return error;
        return status.currentState == pending || status.currentState == done ? kErrorSuccess
                                                                              : kErrorServiceAlreadyRunning;
    };
    if (verb == L"install") {
        ServiceConfig config;
        // An own-process service: it has no business on an interactive desktop.
        config.serviceType = kServiceWin32OwnProcess;
        config.startType = kServiceAutoStart;
        config.errorControl = kServiceErrorNormal;
        config.binaryPath = L"\"" + nsh::text::fromUtf8Lenient(nsh::shell::modulePath().string()) + L"\"";
        return ServiceManager::create(kServiceName, config);
    }
    if (verb == L"uninstall") {
        if (uint32_t error = ServiceManager::queryStatus(kServiceName, status))
            return error;
        if (status.currentState != kServiceStopped)
            return kErrorServiceAlreadyRunning;
        return ServiceManager::remove(kServiceName);
    }
    if (verb == L"start")
        return ServiceManager::start(kServiceName);
    if (verb == L"stop")
        return controlTo(kControlStop, kServiceStopPending, kServiceStopped);
    if (verb == L"pause")
        return controlTo(kControlPause, kServicePausePending, kServicePaused);
    if (verb == L"continue")
        return controlTo(kControlContinue, kServiceContinuePending, kServiceRunning);
    return kErrorUnknownVerb;
}

int serviceEntry(int argc, char** argv, ServiceBackends& backends)
{
    uint32_t code;
    if (argc <= 1)
        code = startServiceDispatcher(kServiceName, [&backends] { serviceMain(backends); });
    else
        code = runServiceCommand(nsh::text::fromUtf8Lenient(argv[1]));
    if (code == 0)
        return 0;
    std::fprintf(stderr, "%s: error %u\n", argc <= 1 ? "service dispatcher" : argv[1], code);
    int low = static_cast<int>(code & 0xFF);
    return low != 0 ? low : 1;
}
