// The five operators: each kind's features in their order, its start-up work, and how a press on
// its button becomes the user's action.
#include "service/kinds/DriveKinds.h"

#include "common/system/DebugLog.h"
#include "common/system/LauncherClient.h"
#include "common/bus/MessageVocabulary.h"
#include "service/ServiceContext.h"
#include "service/comms/JMicronLibrary.h"
#include "service/features/ButtonFeaturesV1.h"
#include "service/features/ButtonFeaturesV3.h"
#include "service/features/ButtonFeaturesV6.h"
#include "service/features/BuzzerFeatures.h"
#include "service/features/EcoManagementFeatures.h"
#include "service/features/IdentificationFeaturesV1.h"
#include "service/features/LockFeatures.h"
#include "service/features/RAIDModeFeatures.h"
#include "service/features/UsbIdentificationFeatures.h"
#include "service/features/UserFeatures.h"

using drivekinds::kStorageHubAction;

namespace {

// Appends FEATURE to OWNER's list and keeps a typed reference to it.
template <typename F, typename Add>
F* added(Add&& add, std::unique_ptr<F> feature)
{
    F* kept = feature.get();
    add(std::move(feature));
    return kept;
}

} // namespace

k7Entreprise::k7Entreprise(KindFactory& factory, const std::string& devicePath, const std::string& deviceId)
    : DeviceOperator(factory, factory.context(), devicePath, deviceId)
{
    DispatcherRoot& root = m_context.root;
    const KindBackends& b = factory.backends();
    auto add = [this](std::unique_ptr<Features> f) { addFeature(std::move(f)); };
    m_identify = added(add, std::make_unique<IdentificationFeaturesV1>(root, devicePath, *this, b.commsDevice(devicePath)));
    setIdentification(m_identify);
    add(std::make_unique<ButtonFeaturesV1>(root, *this, b.commsDevice(devicePath)));
    add(std::make_unique<RAIDModeFeaturesV1>(root, *this, b.commsDevice(devicePath)));
    m_lock = added(add, std::make_unique<LockFeaturesV1>(root, *this, b.commsDevice(devicePath)));
    m_users = added(add, std::make_unique<UserFeaturesV1>(root, *this, b.commsDevice(devicePath)));
    // Queued like any drive command: the lock features mount a drive without users on the thread.
    DeviceOperator::performMessage(DispatcherMessage(vocabulary::kInitEncryptionStatus, {}, "", "", "", ""));
}

k7Entreprise::~k7Entreprise()
{
    shutdownThreads();
}

void k7Entreprise::executeEventAction(const std::string& eventName)
{
    std::vector<int> users = m_users->getUsers();
    int32_t disk = m_identify->diskNumber();
    if (disk == -1)
        return;
    std::string diskText = std::to_string(disk);
    if (users.empty()) {
        launcherExecuteForEvent(deviceId(), eventName, "not_encrypted", diskText);
    } else if (m_lock->isLocked()) {
        launcherExecute(kStorageHubAction, {"LockUnlock", deviceId()});
    } else {
        launcherExecuteForEvent(deviceId(), eventName, "encrypted", diskText);
    }
}

zephyrMeld::zephyrMeld(KindFactory& factory, const std::string& devicePath, const std::string& deviceId)
    : DeviceOperator(factory, factory.context(), devicePath, deviceId)
{
    DispatcherRoot& root = m_context.root;
    const JMicronLibrary& library = factory.backends().bridgeLibrary();
    auto add = [this](std::unique_ptr<Features> f) { addFeature(std::move(f)); };
    ButtonFeaturesV3* button = added(add, std::make_unique<ButtonFeaturesV3>(root, devicePath, *this, library));
    m_identify = added(add, std::make_unique<IdentificationFeaturesV3>(root, *this, m_context.opener, library));
    setIdentification(m_identify);
    // The button reads through the bridge's drive letter, looked up once here.
    button->findBridgeDrive();
    add(std::make_unique<EcoManagementFeaturesV1>(root, *this, m_context.opener));
    startInitThread();
}

zephyrMeld::~zephyrMeld()
{
    shutdownThreads();
}

void zephyrMeld::executeEventAction(const std::string& eventName)
{
    int32_t disk = m_identify->diskNumber();
    if (disk == -1)
        return;
    launcherExecuteForEvent(deviceId(), eventName, "", std::to_string(disk));
}

Usb3ComboDevice::Usb3ComboDevice(KindFactory& factory, const std::string& devicePath, const std::string& deviceId)
    : DeviceOperator(factory, factory.context(), devicePath, deviceId)
{
    auto identify = std::make_unique<IdentificationFeaturesV6>(m_context.root, *this, m_context.opener);
    setIdentification(identify.get());
    addFeature(std::move(identify));
    addFeature(std::make_unique<EcoManagementFeaturesV3>(m_context.root, *this, m_context.opener));
    startInitThread();
}

Usb3ComboDevice::~Usb3ComboDevice()
{
    shutdownThreads();
}

Usb3ComboDeviceWithButton::Usb3ComboDeviceWithButton(KindFactory& factory, const std::string& devicePath,
                                                     const std::string& deviceId)
    : DeviceOperator(factory, factory.context(), devicePath, deviceId)
{
    DispatcherRoot& root = m_context.root;
    auto add = [this](std::unique_ptr<Features> f) { addFeature(std::move(f)); };
    m_identify = added(add, std::make_unique<IdentificationFeaturesV6>(root, *this, m_context.opener));
    setIdentification(m_identify);
    m_eco = added(add, std::make_unique<EcoManagementFeaturesV3>(root, *this, m_context.opener));
    add(std::make_unique<BuzzerFeaturesV1>(root, *this, m_context.opener));
    add(std::make_unique<ButtonFeaturesV6>(root, devicePath, *this, m_context.opener));
    startInitThread();
}

Usb3ComboDeviceWithButton::~Usb3ComboDeviceWithButton()
{
    shutdownThreads();
}

void Usb3ComboDeviceWithButton::executeEventAction(const std::string& eventName)
{
    std::string action, option;
    launcherGetEventAction(deviceId(), eventName, "not_encrypted", action, option);
    if (action == kStorageHubAction && option == "StandbyImmediate") {
        logMessage("Standby immediate.\n");
        if (std::unique_ptr<OpenedDevice> device = m_context.opener.openDevice(devicePath()))
            m_eco->standbyNow(*device);
        return;
    }
    int32_t disk = m_identify->diskNumber();
    if (disk == -1)
        return;
    launcherExecuteForEvent(deviceId(), eventName, "", std::to_string(disk));
}

Usb3Device::Usb3Device(KindFactory& factory, const std::string& devicePath, const std::string& deviceId)
    : DeviceOperator(factory, factory.context(), devicePath, deviceId)
{
    auto identify = std::make_unique<IdentificationFeaturesV5>(m_context.root, *this, m_context.opener);
    setIdentification(identify.get());
    addFeature(std::move(identify));
    addFeature(std::make_unique<EcoManagementFeaturesV2>(m_context.root, *this, m_context.opener));
    startInitThread();
}

Usb3Device::~Usb3Device()
{
    shutdownThreads();
}
