// NSHDeviceArrayController: registration, the device type table, the notifications, and the
// re-registration after a service restart.
#include "devicemodel/NSHDeviceArrayController.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "devicemodel/NSHMainViewController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"
#include "common/bus/MessageVocabulary.h"

#include <sys/stat.h>

namespace v = vocabulary;

namespace {

using ProxyMaker = std::unique_ptr<NSHDevice> (*)(const std::string&, DispatcherRoot&, NSHDeviceArrayController*);

template <typename Kind>
std::unique_ptr<NSHDevice> makeProxy(const std::string& deviceId, DispatcherRoot& root,
                                     NSHDeviceArrayController* controller)
{
    return std::make_unique<Kind>(deviceId, root, controller);
}

// The device type table: the service's type text and the proxy class that stands for it.
struct ProxyKind {
    const char* type;
    ProxyMaker make;
};
constexpr ProxyKind kProxyKinds[] = {
    {v::kTypeK7Enterprise, makeProxy<NSHK7Enterprise>},
    {v::kTypeZephyrMeld, makeProxy<NSHZephyrMeld>},
    {v::kTypeUsb3Device, makeProxy<NSHUsb3Device>},
    {v::kTypeUsb3ComboDevice, makeProxy<NSHUsb3ComboDevice>},
    {v::kTypeUsb3ComboDeviceWithButton, makeProxy<NSHUsb3ComboDeviceWithButton>},
};

const ProxyKind* proxyKind(const std::string& deviceType)
{
    for (const ProxyKind& kind : kProxyKinds)
        if (deviceType == kind.type)
            return &kind;
    return nullptr;
}

} // namespace

NSHDeviceArrayController::NSHDeviceArrayController(DispatcherRoot& root, NSHMainViewController* view,
                                                   const NSHTimerFactory& timers)
    : DispatcherObject(root, v::kDeviceArrayObject), m_root(root), m_view(view), m_registrationTimer(timers()),
      m_watchTimer(timers())
{
    m_root.setLossObserver([this] { messagesLost(); });
    registerWithService();
}

NSHDeviceArrayController::~NSHDeviceArrayController()
{
    m_root.setLossObserver(nullptr);
    m_registrationTimer->stop();
    m_watchTimer->stop();
    while (!m_devices.empty())
        m_devices.pop_back();
}

void NSHDeviceArrayController::registerWithService()
{
    m_registered = false;
    m_registrationTimer->start(kRegistrationRetryPeriod, [this] { registrationRetry(); });
    m_root.setNotificationObject(this);
}

void NSHDeviceArrayController::registrationRetry()
{
    m_root.setNotificationObject(this);
    logMessage("Delayed notification to service");
}

void NSHDeviceArrayController::watchServicePipe()
{
    if (!m_registered)
        return;
    askAgainUnanswered();
    auto identity = servicePipeIdentity();
    // A pipe that went away and came back, or one made anew, belongs to a new service process,
    // which knows none of the registrations of the one before.
    if (!identity) {
        m_servicePipeGone = true;
        serviceWentAway();
        return;
    }
    if (m_servicePipeGone || identity != m_servicePipe)
        restartEvidence("the service's pipe came back");
}

void NSHDeviceArrayController::askAgainUnanswered()
{
    for (const auto& device : m_devices) {
        if (device->isReady()) {
            m_unansweredTicks.erase(device->getId());
            continue;
        }
        unsigned& ticks = m_unansweredTicks[device->getId()];
        if (++ticks < kUnansweredAskAgainTicks)
            continue;
        ticks = 0;
        logMessage("DeviceArrayController: %s has not answered every first query in %u s; asking again",
                   device->getId().c_str(), kUnansweredAskAgainTicks);
        device->askAgain();
    }
}

NSHDeviceArrayController::PipeIdentity NSHDeviceArrayController::servicePipeIdentity()
{
    auto path = nsh::paths::pipePath(v::kServiceRootName);
    struct stat st{};
    if (!path || ::lstat(path->c_str(), &st) != 0)
        return std::nullopt;
    return std::make_tuple(st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

void NSHDeviceArrayController::restartEvidence(const char* what)
{
    if (!m_registered)
        return;
    logMessage("DeviceArrayController: %s; registering with the service again", what);
    serviceWentAway();
    m_reconcile = true;
    m_watchTimer->stop();
    registerWithService();
}

void NSHDeviceArrayController::serviceWentAway()
{
    if (m_serviceLossTold)
        return;
    m_serviceLossTold = true;
    if (m_view)
        m_view->serviceLost();
}

void NSHDeviceArrayController::messagesLost()
{
    // A burst of losses asks once: the registration on its way asks again when it is answered.
    if (m_askAgain)
        return;
    m_askAgain = true;
    logMessage("DeviceArrayController: a text of the service may have been lost; registering and asking again");
    // The program stays registered meanwhile (a service restart is still told by its pipe); the
    // registration is retried until answered, as at the start.
    m_registrationTimer->start(kRegistrationRetryPeriod, [this] { registrationRetry(); });
    m_root.setNotificationObject(this);
}

void NSHDeviceArrayController::serviceLostDevice(const std::string& deviceId)
{
    // The drive left while a request to it was on its way (or, after a restart, the new service
    // does not have it): it goes, and nothing else. Only the service's pipe tells of a restart: a
    // drive's answer cannot, and reading it as one would register again and ask every drive anew.
    if (NSHDevice* device = findDevice(deviceId)) {
        logMessage("DeviceArrayController: the service no longer knows %s; it goes", deviceId.c_str());
        removeDevice(device);
    }
}

void NSHDeviceArrayController::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    const auto& values = message.arguments();
    if (command == v::resultName(v::kRegisterNotificationObject) && values.size() == 1) {
        logMessage("Service answered to notification");
        m_registrationTimer->stop();
        // A registration asked again after a loss, while still registered, may be answered by a
        // new service process (killed and started meanwhile, before the pipe's watch saw it): a
        // pipe other than the one of the last answer is a restart's evidence, and the new service
        // knows none of the earlier registration, so it counts anew and the list is reconciled.
        auto identity = servicePipeIdentity();
        if (m_registered && (m_servicePipeGone || identity != m_servicePipe)) {
            logMessage("DeviceArrayController: a new service answered the registration asked again");
            serviceWentAway();
            m_registered = false;
            m_reconcile = true;
        }
        bool wasRegistered = m_registered;
        m_registered = true;
        if (!wasRegistered)
            ++m_registrations;
        m_servicePipe = identity;
        m_servicePipeGone = false;
        m_serviceLossTold = false;
        m_watchTimer->start(kRegistrationRetryPeriod, [this] { watchServicePipe(); });
        m_root.sendToService(v::kDeviceControllerObject, name(), v::kSendMePresentDevices, {});
        if (m_askAgain) {
            // What may have been lost is asked again; the present drives' announcements bring the
            // drives whose announcement was lost.
            m_askAgain = false;
            for (const auto& device : m_devices)
                device->askAgain();
        }
        if (m_reconcile && !wasRegistered) {
            // Every drive known before the restart is asked again for everything its kind waits
            // for: it may have changed while no service watched it (a k7 replugged comes back
            // locked). The ones the new service does not have answer "Error_NoSuchObject" and go;
            // the others stay, as the present drives' announcements find them known, or are made
            // anew when the announcement gives another kind.
            m_reconcile = false;
            m_keptAcrossRestart.clear();
            for (const auto& device : m_devices) {
                m_keptAcrossRestart.insert(device->getId());
                device->askAllAgain();
            }
            if (m_view)
                m_view->registeredAgain();
        }
        return;
    }
    if (command == v::kDeviceAppeared && values.size() == 3) {
        std::string deviceId = decodeUtf8(values[0]);
        std::string type = decodeUtf8(values[1]);
        int32_t productId = parseLeadingInt32(values[2]);
        logMessage("Device appeared : %s", deviceId.c_str());
        // A drive kept across a restart that the new service announces with another kind or
        // product is another drive under the same identifier: the proxy's answers and tools are
        // the old drive's, so it is made anew. Within one service's life an identifier keeps its
        // proxy, whatever another announcement says.
        NSHDevice* known = findDevice(deviceId);
        const bool kept = m_keptAcrossRestart.erase(deviceId) > 0;
        if (known && kept && (known->getDeviceType() != type || known->getProductId() != productId) &&
            proxyKind(type)) {
            logMessage("DeviceArrayController: %s is now a %s of product %d; its proxy is made anew", deviceId.c_str(),
                       escapedForLog(type).c_str(), static_cast<int>(productId));
            removeDevice(known);
        }
        createDevice(deviceId, type, productId);
        return;
    }
    if (command == v::kDeviceDisappeared && values.size() == 1) {
        std::string deviceId = decodeUtf8(values[0]);
        logMessage("Device disapeared : %s", deviceId.c_str());
        if (NSHDevice* device = findDevice(deviceId))
            removeDevice(device);
        return;
    }
    if (command == v::kUserListChanged) {
        logMessage("User list changed");
        // A change of users can change the lock too (the drive locks when the user who unlocked
        // it is removed) without a lock notification: the lock status is asked again with them.
        for (const auto& device : m_devices)
            if (auto* k7 = dynamic_cast<NSHK7Enterprise*>(device.get())) {
                if (device->hasFeature(v::kUserFeatures))
                    k7->requestUsers();
                if (device->hasFeature(v::kLockFeatures))
                    k7->requestLockStatus();
            }
        return;
    }
    if (command == v::kDeviceNameChanged) {
        logMessage("Device name changed");
        for (const auto& device : m_devices)
            device->requestName();
        return;
    }
    if (command == v::kButtonStateChanged && values.size() == 1) {
        if (m_view)
            m_view->buttonStateChanged(decodeUtf8(values[0]));
        return;
    }
    if (command == v::kLockStatusChanged) {
        logMessage("Lock status changed");
        for (const auto& device : m_devices)
            if (device->hasFeature(v::kLockFeatures))
                if (auto* k7 = dynamic_cast<NSHK7Enterprise*>(device.get()))
                    k7->requestLockStatus();
        return;
    }
    logMessage("DeviceArrayController, unrecognized command : %s", command.c_str());
}


NSHDevice* NSHDeviceArrayController::createDevice(const std::string& deviceId, const std::string& deviceType,
                                                  int32_t productId)
{
    if (findDevice(deviceId))
        return nullptr;
    const ProxyKind* kind = proxyKind(deviceType);
    if (!kind) {
        logMessage("Device type unknown. Application should be updated.");
        return nullptr;
    }
    std::unique_ptr<NSHDevice> device = kind->make(deviceId, m_root, this);
    device->setDeviceType(deviceType);
    device->setProductId(productId);
    m_devices.push_back(std::move(device));
    return m_devices.back().get();
}

void NSHDeviceArrayController::removeDevice(NSHDevice* device)
{
    if (m_view) {
        m_view->removeDevice(device);
        // The view may pass the selection on later (a queued event): it must never point at a
        // freed proxy meanwhile.
        if (m_view->getSelectedDevice() == device)
            m_view->setSelectedDevice(nullptr);
    }
    // A copy: the proxy's own text goes with it.
    std::string deviceId = device->getId();
    deleteDevice(deviceId);
}

void NSHDeviceArrayController::deleteDevice(const std::string& deviceId)
{
    m_unansweredTicks.erase(deviceId);
    m_keptAcrossRestart.erase(deviceId);
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if ((*it)->getId() == deviceId)
            it = m_devices.erase(it);
        else
            ++it;
    }
}

NSHDevice* NSHDeviceArrayController::findDevice(const std::string& deviceId) const
{
    for (const auto& device : m_devices)
        if (device->getId() == deviceId)
            return device.get();
    return nullptr;
}

int NSHDeviceArrayController::getReadyDeviceCount() const
{
    int count = 0;
    for (const auto& device : m_devices)
        count += device->isReady() ? 1 : 0;
    return count;
}

void NSHDeviceArrayController::deviceReady(NSHDevice* device)
{
    // The view lists a drive from here on: the program's log says which and how many it lists.
    logMessage("DeviceArrayController: %s is listed as \"%s\"; %d drives listed", device->getId().c_str(),
               escapedForLog(device->getName()).c_str(), getReadyDeviceCount());
    if (m_view)
        m_view->addDevice(device);
}
