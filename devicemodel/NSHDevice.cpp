// NSHDevice: the six first queries of a proxy, their answers, readiness and the view codes.
#include "devicemodel/NSHDevice.h"

#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHMainViewController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "common/system/LauncherClient.h"
#include "common/bus/MessageVocabulary.h"

#include <algorithm>

namespace v = vocabulary;

// Keeps a local copy of what the service tells about one drive. Requests go out through
// sendRequest and their answers come back separately to performMessage, which stores the values,
// marks the answer as arrived, tests readiness and then tells the view. The test that completes
// the set hands the proxy to the controller, which lists it in the view. The constructor runs this
// class's own askAllAgain, as a derived override cannot be reached before the derived part exists.
NSHDevice::NSHDevice(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller)
    : DispatcherObject(root, deviceId + v::kClientSuffix), m_deviceId(deviceId), m_controller(controller)
{
    // The six first queries; nothing is answered yet, so this asks each of them.
    NSHDevice::askAllAgain();
}

NSHDevice::~NSHDevice()
{
    // The events were made with a pointer to this proxy, so they go, last one first, while its
    // other members still exist.
    while (!m_events.empty())
        m_events.pop_back();
}

void NSHDevice::sendRequest(const std::string& command, const std::vector<std::string>& arguments)
{
    root().sendToService(m_deviceId, name(), command, arguments);
}

// Compares the whole text, case included: "k7" becomes "k7 Tetra", while a text not in the list,
// even an empty one, is returned unchanged.
std::string NSHDevice::mapModelName(const std::string& reported)
{
    if (reported == "k7 E")
        return "k7 Enterprise";
    if (reported == "k7")
        return "k7 Tetra";
    if (reported == "Bay4 E")
        return "Bay4 Enterprise";
    if (reported == "Bay2 E")
        return "Bay2 Enterprise";
    return reported;
}

void NSHDevice::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    const auto& values = message.arguments();
    // An argument the answer does not carry reads as empty text, so a short answer is never
    // indexed past its end.
    auto value = [&](size_t i) { return i < values.size() ? decodeUtf8(values[i]) : std::string(); };

    if (command == v::resultName(v::kGetDeviceFeatures)) {
        logMessage("NSHDevice features \n");
        std::vector<std::string> features;
        for (const auto& text : values)
            features.push_back(decodeUtf8(text));
        // hasFeature searches by halves and needs this order. The finished list replaces the old
        // one, so a repeated answer adds no duplicates.
        std::sort(features.begin(), features.end());
        m_features = std::move(features);
        m_featuresAnswered = true;
        checkAllAnswersReceived();
    } else if (command == v::resultName(v::kGetDeviceEvents)) {
        logMessage("NSHDevice Event \n");
        // Asked again after a loss, the list may come twice: the first one counts.
        if (m_eventsAnswered)
            return;
        // One state word serves the whole batch. An empty optional puts the launcher question off,
        // and askPendingEventActions can ask it later.
        std::optional<std::string> state = stateForNewEvents();
        for (const auto& text : values)
            m_events.push_back(std::make_unique<NSHEvent>(decodeUtf8(text), this, state));
        m_eventsAnswered = true;
        checkAllAnswersReceived();
        notifyView(kNotificationEvents);
    } else if (command == v::resultName(v::kGetDeviceInfo)) {
        logMessage("NSHDevice Info\n");
        m_serialNumber = value(0);
        m_interfaceName = value(1);
        m_model = mapModelName(value(2));
        m_infoAnswered = true;
        // The flag is set before this test so that the answer counts. If it was the last one
        // missing, the controller adds the drive to the view here, before the notification below
        // reaches that view.
        checkAllAnswersReceived();
        notifyView(kNotificationDeviceInfo);
    } else if (command == v::resultName(v::kGetDeviceName)) {
        logMessage("NSHDevice Name \n");
        m_name = values.empty() ? std::string() : decodeTypedText(values[0]);
        m_nameAnswered = true;
        checkAllAnswersReceived();
        notifyView(kNotificationName);
    } else if (command == v::resultName(v::kGetDiskNumber)) {
        logMessage("NSHDevice disk Number \n");
        // A number that does not parse keeps the earlier value; the answer still counts.
        if (auto number = parseInt32(value(0)))
            m_diskNumber = *number;
        m_diskNumberAnswered = true;
        checkAllAnswersReceived();
        notifyView(kNotificationDiskNumber);
    } else if (command == v::resultName(v::kGetDeviceSize)) {
        logMessage("NSHDevice disk size \n");
        // As with the disk number, a size that does not parse leaves the earlier value, 0 at
        // first, and still counts towards readiness.
        if (auto size = parseUInt64(value(0)))
            m_size = *size;
        m_sizeAnswered = true;
        checkAllAnswersReceived();
        notifyView(kNotificationSize);
    } else if (command == v::kErrorNoSuchObject && values.size() == 2 && values[1] == m_deviceId) {
        // The service does not know this drive: it went away while the request was on its way.
        logMessage("Unrecognized command : %s\n", command.c_str());
        // The controller removes the drive and destroys this very proxy during the call, so no
        // member may be touched after it.
        if (m_controller)
            m_controller->serviceLostDevice(m_deviceId);
    } else {
        logMessage("Unrecognized command : %s\n", command.c_str());
    }
}

// Reports just the change from not ready to ready. With one answer missing both values are false;
// the last answer makes m_ready true and calls deviceReady, and a later repeat finds was already
// true.
void NSHDevice::checkAllAnswersReceived()
{
    bool was = m_ready;
    m_ready = allAnswersReceived();
    if (m_ready && !was && m_controller)
        m_controller->deviceReady(this);
}

// Needs the exact feature text, and is false for everything until the features have been answered.
bool NSHDevice::hasFeature(const std::string& feature) const
{
    return std::binary_search(m_features.begin(), m_features.end(), feature);
}

void NSHDevice::requestName()
{
    sendRequest(v::kGetDeviceName);
}

// An answer that was merely late may now arrive twice: performMessage overwrites the other values
// but ignores a second list of events.
void NSHDevice::askAgain()
{
    if (!m_featuresAnswered)
        sendRequest(v::kGetDeviceFeatures);
    if (!m_eventsAnswered)
        sendRequest(v::kGetDeviceEvents);
    if (!m_infoAnswered)
        sendRequest(v::kGetDeviceInfo);
    sendRequest(v::kGetDeviceName);
    if (!m_diskNumberAnswered)
        sendRequest(v::kGetDiskNumber);
    if (!m_sizeAnswered)
        sendRequest(v::kGetDeviceSize);
}

// The answered flags are not cleared, so a ready drive stays ready and shows its old values until
// the new answers replace them.
void NSHDevice::askAllAgain()
{
    sendRequest(v::kGetDeviceFeatures);
    if (!m_eventsAnswered)
        sendRequest(v::kGetDeviceEvents);
    sendRequest(v::kGetDeviceInfo);
    sendRequest(v::kGetDeviceName);
    sendRequest(v::kGetDiskNumber);
    sendRequest(v::kGetDeviceSize);
}

void NSHDevice::standbyImmediate()
{
    sendRequest(v::kStandbyImmediate);
}

// Does nothing while there is no controller or view. A name also goes out as text, because the
// code alone does not say which drive was renamed.
void NSHDevice::notifyView(int code)
{
    if (!m_controller || !m_controller->getViewController())
        return;
    NSHMainViewController* view = m_controller->getViewController();
    view->deviceNotification(code);
    if (code == kNotificationName)
        view->renameDevice(m_deviceId, m_name);
}

void NSHDevice::refreshFirstEventAction(bool encrypted)
{
    if (m_events.empty())
        return;
    m_events.front()->refreshAction(encrypted ? kStateEncrypted : kStateNotEncrypted);
}

// Events that already know their action are skipped, so the given state reaches just those still
// waiting.
void NSHDevice::askPendingEventActions(const std::string& state)
{
    for (auto& event : m_events)
        if (!event->isActionKnown())
            event->refreshAction(state);
}
