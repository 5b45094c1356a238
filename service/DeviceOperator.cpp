// DeviceOperator: routing between the main thread and the operator thread, the button switch, the
// start-up eco and buzzer set-up.
#include "service/DeviceOperator.h"

#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "common/system/LauncherClient.h"
#include "service/DeviceController.h"
#include "service/DeviceOperatorFactory.h"
#include "service/FeatureInterfaces.h"
#include "common/bus/MessageVocabulary.h"
#include "service/ServiceContext.h"

#include <charconv>
#include <iostream>
#include <optional>

namespace {

// A decimal number that fills the whole text; nothing for anything else.
std::optional<long> parseDecimal(const std::string& text)
{
    long value = 0;
    const char* end = text.data() + text.size();
    auto [last, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that does not fit, hence the test for the end. "12"
    // gives 12; "12 ", "+12", an empty text and a number too large for long give nothing.
    if (error != std::errc() || last != end)
        return std::nullopt;
    return value;
}

} // namespace

// m_deviceId stays empty for a refused drive, and the controller and startInitThread() both test
// for that. The queue thread is started in either case, as the last step, when the members it uses
// have been built.
DeviceOperator::DeviceOperator(DeviceOperatorFactory& factory, ServiceContext& context, std::string devicePath,
                               const std::string& deviceId)
    : DispatcherObject(context.root, deviceId), m_context(context), m_factory(factory),
      m_deviceType(factory.deviceType()), m_devicePath(std::move(devicePath)),
      m_dropped(logRunLines("DeviceOperator: a request of uid {uid} for " + escapedForLog(name()) +
                                " dropped: the uid has " + std::to_string(NMThread::kMaxQueuedPerCaller) +
                                " requests waiting, too many callers wait, or the drive's thread is ending",
                            "DeviceOperator: {count} more requests of uid {uid} dropped at the queue of " +
                                escapedForLog(name())))
{
    // An empty name addresses the service's root itself, so such an object is never reached; the
    // controller refuses the drive.
    if (!deviceId.empty())
        m_deviceId = name();
    else
        logMessage("DeviceOperator::DeviceOperator: empty device id refused for %s\n", m_devicePath.c_str());
    start();
}

// The threads have to end first, because run() and the init thread both walk m_features.
DeviceOperator::~DeviceOperator()
{
    shutdownThreads();
    m_features.clear();
}

// The flag makes a second call return at once, so the destructor may follow an earlier shutdown.
// Raising m_stopInit cuts the start-up delay short; without it the join would wait the delay out.
// The queue thread is stopped and joined last.
void DeviceOperator::shutdownThreads()
{
    if (m_threadsShutDown)
        return;
    m_threadsShutDown = true;
    m_stopInit.raise();
    if (m_initThread.joinable())
        m_initThread.join();
    stop();
    join();
}

// Without an identification the text is "0".
std::string DeviceOperator::productIdText() const
{
    return std::to_string(m_identification != nullptr ? m_identification->productId() : 0);
}

// Takes no lock, and route() walks the list without one, so features have to be added before
// requests reach the drive.
void DeviceOperator::addFeature(std::unique_ptr<Features> feature)
{
    m_features.push_back(std::move(feature));
}

// The answer's name is derived from the request's command, so a requester can match the two.
void DeviceOperator::answer(const DispatcherMessage& request, const std::vector<std::string>& values)
{
    m_context.root.reply(request, vocabulary::resultName(request.command()), values);
}

// A message that comes in this way has no sender and is queued as the service's own, outside any
// caller's share.
void DeviceOperator::performMessage(const DispatcherMessage& message)
{
    route(message, std::nullopt);
}

void DeviceOperator::receiveMessage(const DispatcherMessage& message, uid_t sender)
{
    route(message, sender);
}

// Commands of a feature are queued as text for the drive's thread, so slow drive access does not
// hold up the caller. The operator's own commands are carried out here at once. Features are asked
// first, so one that handles a command hides an operator command of the same name.
void DeviceOperator::route(const DispatcherMessage& message, std::optional<uid_t> sender)
{
    for (const auto& feature : m_features) {
        if (feature->handlesMessage(message)) {
            if (!sender) {
                postMessage(message.toText());
            } else if (!postMessage(message.toText(), *sender, message.senderProcess())) {
                m_dropped.refused(*sender);
                // Never silence where the command's answer can say "not done": the requester
                // learns it at once instead of waiting out its own time-out.
                if (std::optional<std::string_view> failed = vocabulary::failedAnswerValue(message.command()))
                    answer(message, {std::string(*failed), vocabulary::kCallerQueueFull});
            }
            return;
        }
    }
    const std::string& command = message.command();
    size_t count = message.arguments().size();
    if (command == vocabulary::kGetDeviceFeatures && count == 0) {
        // The device type comes first, followed by the feature names in the order they were added.
        std::vector<std::string> values{m_deviceType};
        for (const auto& feature : m_features)
            values.push_back(feature->name());
        answer(message, values);
    } else if (command == vocabulary::kGetDeviceEvents && count == 0) {
        std::vector<std::string> events;
        for (const auto& feature : m_features)
            for (std::string& event : feature->supportedEvents())
                events.push_back(std::move(event));
        answer(message, events);
    } else if (command == vocabulary::kGetDeviceButtonState && count == 0) {
        answer(message, buttonStateValues());
    } else if (command == vocabulary::kSetDeviceButtonState && count == 1) {
        // An argument that is neither yes nor no changes nothing. The answer is read after the
        // switch, so it carries the state now in force.
        if (message.arguments()[0] == vocabulary::kYes)
            enableButton();
        else if (message.arguments()[0] == vocabulary::kNo)
            disableButton();
        answer(message, buttonStateValues());
    } else if (command == vocabulary::kInitEcoManagement && count == 0) {
        initEcoManagement();
    } else if (command == vocabulary::kInitBuzzer && count == 0) {
        initBuzzer();
    } else {
        DispatcherObject::performMessage(message);
    }
}

// Gives one value normally, and a second one only when the button is on but its drive has no
// letter.
std::vector<std::string> DeviceOperator::buttonStateValues() const
{
    if (!m_buttonEnabled)
        return {vocabulary::kNo};
    // The switch stays on, so that the button works once the drive gets its letter; the panel is
    // told that it cannot work until then.
    for (const auto& feature : m_features)
        if (feature->name() == vocabulary::kButtonFeatures)
            if (auto* button = dynamic_cast<const ButtonPolling*>(feature.get()); button && button->lacksDriveLetter())
                return {vocabulary::kYes, vocabulary::kNoDriveLetter};
    return {vocabulary::kYes};
}

// Runs on the thread that routes the message, not on the queue thread, which is why
// prepareStoredSettings() fetches the settings beforehand.
void DeviceOperator::initEcoManagement()
{
    std::optional<EcoSettings> prepared;
    {
        std::lock_guard guard(m_preparedLock);
        // The swap leaves the member empty, so prepared settings serve one command. A later
        // command finds none and reads the stored settings through the launcher.
        prepared.swap(m_preparedEco);
    }
    std::unique_ptr<OpenedDevice> device = m_context.opener.openDevice(m_devicePath);
    if (!device)
        return;
    std::lock_guard lock(m_featureLock);
    for (const auto& feature : m_features) {
        if (feature->name() != vocabulary::kEcoManagementFeatures)
            continue;
        // The name alone does not prove the interface, so the cast is checked as well; a feature
        // that fails it or does not support this drive is passed over.
        auto* eco = dynamic_cast<EcoManagementControl*>(feature.get());
        if (eco == nullptr || !eco->isEcoManagementSupported(*device))
            continue;
        EcoManagementControl::Status current = eco->readEcoStatus(*device);
        EcoSettings stored = prepared ? *prepared : readEcoSettings(serialNumberKey());
        eco->applyEcoManagement(*device, current, stored.enabled, stored.minutes);
    }
}

void DeviceOperator::initBuzzer()
{
    std::optional<bool> prepared;
    {
        std::lock_guard guard(m_preparedLock);
        prepared.swap(m_preparedBuzzer);
    }
    std::unique_ptr<OpenedDevice> device = m_context.opener.openDevice(m_devicePath);
    if (!device)
        return;
    std::lock_guard lock(m_featureLock);
    for (const auto& feature : m_features) {
        if (feature->name() != vocabulary::kBuzzerFeatures)
            continue;
        auto* buzzer = dynamic_cast<BuzzerControl*>(feature.get());
        // The test is whether a setting was prepared, not what it says: a prepared false switches
        // the buzzer off and does not lead to another read.
        if (buzzer != nullptr && buzzer->isBuzzerSupported(*device))
            buzzer->setBuzzer(*device, prepared ? *prepared : readBuzzerEnabled(serialNumberKey()));
    }
}

// Both settings are keyed by the serial number, as the eco panel stores them. Under the feature
// lock: the identification may read the drive.
std::string DeviceOperator::serialNumberKey() const
{
    return m_identification != nullptr ? m_identification->serialNumber() : std::string();
}

// Works in three steps: the feature names and the key are read under the feature lock, the
// launcher is asked with no lock held, and the results are stored under m_preparedLock. Holding
// the feature lock during the launcher runs would block the drive's commands for as long as they
// take.
void DeviceOperator::prepareStoredSettings()
{
    bool eco = false;
    bool buzzer = false;
    std::string key;
    {
        std::lock_guard lock(m_featureLock);
        for (const auto& feature : m_features) {
            eco = eco || feature->name() == vocabulary::kEcoManagementFeatures;
            buzzer = buzzer || feature->name() == vocabulary::kBuzzerFeatures;
        }
        key = serialNumberKey();
    }
    std::optional<EcoSettings> ecoSettings;
    std::optional<bool> buzzerSetting;
    if (eco)
        ecoSettings = readEcoSettings(key);
    if (buzzer)
        buzzerSetting = readBuzzerEnabled(key);
    // A setting whose feature the drive lacks is stored as empty.
    std::lock_guard guard(m_preparedLock);
    m_preparedEco = ecoSettings;
    m_preparedBuzzer = buzzerSetting;
}

// Handles one queued message at a time until getMessage() returns false. Exceptions are caught
// inside the loop, so a failing command costs only itself; one that left the thread function would
// end the whole process.
void DeviceOperator::run()
{
    std::string text;
    std::optional<uid_t> caller;
    while (getMessage(text, caller)) {
        // What a caller's request writes to the log counts against that caller's share.
        std::optional<CallerLines> lines;
        // Lives until the end of this pass, so it covers the command and its error lines. The
        // service's own messages have no caller and get no share.
        if (caller)
            lines.emplace(*caller);
        try {
            std::optional<DispatcherMessage> message = DispatcherMessage::fromText(text);
            // The text form does not carry its sender: a caller's request is stamped again, so
            // that its answer goes to a listener of the caller's uid. Only the service's own
            // messages are answered as the service's.
            if (message && caller)
                message->setSender(*caller);
            if (message)
                performMessageInThread(*message);
            else
                logMessage("DeviceOperator::run: unreadable queued message dropped\n");
        } catch (const std::exception& e) {
            logMessage("DeviceOperator::run: command failed: %s\n", e.what());
        } catch (...) {
            logMessage("DeviceOperator::run: command failed with an unknown exception\n");
        }
    }
}

// The queue carries only text, so the feature is looked up again here. The lock is held for the
// whole command, which keeps lockAllLockableDevices(), the button switch and the start-up settings
// off the features meanwhile.
void DeviceOperator::performMessageInThread(const DispatcherMessage& message)
{
    std::lock_guard lock(m_featureLock);
    for (const auto& feature : m_features) {
        if (feature->handlesMessage(message)) {
            feature->performMessage(message);
            return;
        }
    }
    // route() queues only what a feature said it handles, so this is reached only when no feature
    // accepts the message any more.
    std::cout << "Should not happen" << "DeviceOperator::performMessageInThread" << std::endl;
}

void DeviceOperator::executeEventAction(const std::string& eventName)
{
    launcherExecuteForEvent(m_deviceId, eventName, "encrypted", "0");
}

// Does nothing when the button is already on, so the controller's list is not rewritten without
// need.
void DeviceOperator::enableButton()
{
    if (m_buttonEnabled)
        return;
    m_buttonEnabled = true;
    {
        // The block ends the lock before the controller is called, so the list file is not written
        // while the features are held.
        std::lock_guard lock(m_featureLock);
        for (const auto& feature : m_features)
            if (feature->name() == vocabulary::kButtonFeatures)
                if (auto* button = dynamic_cast<ButtonPolling*>(feature.get()))
                    button->startPolling();
    }
    // Null until setController() has been called; a switch made before that is not recorded in the
    // list.
    if (m_controller != nullptr)
        m_controller->reactivateDevice(m_deviceId);
}

// The mirror of enableButton(). Taking the feature lock means a running command finishes before
// polling stops; the id is then put on the deactivated list.
void DeviceOperator::disableButton()
{
    if (!m_buttonEnabled)
        return;
    m_buttonEnabled = false;
    {
        std::lock_guard lock(m_featureLock);
        for (const auto& feature : m_features)
            if (feature->name() == vocabulary::kButtonFeatures)
                if (auto* button = dynamic_cast<ButtonPolling*>(feature.get()))
                    button->stopPolling();
    }
    if (m_controller != nullptr)
        m_controller->deactivateDevice(m_deviceId);
}

// Each value is checked by itself, so a malformed time does not discard a good state. Missing
// values keep the defaults of EcoSettings without a log line; malformed ones keep them with one.
DeviceOperator::EcoSettings DeviceOperator::readEcoSettings(const std::string& key)
{
    EcoSettings settings;
    std::string status, time;
    launcherGetEcoStatus(key, status, time);
    if (!status.empty()) {
        std::optional<long> value = parseDecimal(status);
        // Any number but 0 means enabled.
        if (value)
            settings.enabled = *value != 0;
        else
            logMessage("DeviceOperator::readEcoSettings: malformed eco state, default used\n");
    }
    if (!time.empty()) {
        std::optional<long> value = parseDecimal(time);
        // The range is tested before the cast to int: "30" gives 30 minutes, while "-1" and
        // "70000" are above or below the limits and leave the default.
        if (value && *value >= 0 && *value <= 0xFFFF)
            settings.minutes = static_cast<int>(*value);
        else
            logMessage("DeviceOperator::readEcoSettings: malformed eco time, default used\n");
    }
    return settings;
}

// The buzzer counts as on unless a stored number says otherwise: "0" gives false, "2" gives true,
// and a missing or malformed text gives true.
bool DeviceOperator::readBuzzerEnabled(const std::string& key)
{
    std::string text;
    launcherGetBuzzerStatus(key, text);
    if (text.empty())
        return true;
    std::optional<long> value = parseDecimal(text);
    if (!value) {
        logMessage("DeviceOperator::readBuzzerEnabled: malformed value, default used\n");
        return true;
    }
    return *value != 0;
}

void DeviceOperator::startInitThread()
{
    // One init thread per operator: assigning to a std::thread that is still joinable would end
    // the process. An empty id is refused because it would address the service's root instead of
    // this drive.
    if (m_initThread.joinable() || m_deviceId.empty())
        return;
    std::string deviceId = m_deviceId;
    DispatcherRoot& root = m_context.root;
    WaitClock& clock = m_context.clock;
    // Through the service's own pipe, so both commands run on the main thread like any request.
    // The settings they apply are read here first: a launcher run on the main thread would hold
    // up every drive's button polls, and a press made meanwhile would be missed.
    m_initThread = std::thread([deviceId, &root, &clock, this] {
        // The wait gives false when m_stopInit is raised, and the thread then ends without reading
        // or sending anything.
        if (!clock.wait(kInitDelay, m_stopInit))
            return;
        prepareStoredSettings();
        // Asked again because the launcher runs can take a while and shutdownThreads() may by now
        // be waiting in its join.
        if (m_stopInit.raised())
            return;
        // Sent only after the settings are stored, so initEcoManagement() and initBuzzer() find
        // them ready. The messages are addressed to this drive's own id and come back through
        // route().
        root.sendToService(deviceId, deviceId, vocabulary::kInitEcoManagement, {});
        root.sendToService(deviceId, deviceId, vocabulary::kInitBuzzer, {});
    });
}
