// DeviceController: claim order, arrival and removal, lock-all and the deactivated list.
#include "service/DeviceController.h"

#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "common/system/LauncherClient.h"
#include "platform/service/DeviceBroadcast.h"
#include "platform/service/ServiceTypes.h"
#include "platform/text/Utf8.h"
#include "service/DeviceOperator.h"
#include "common/bus/MessageVocabulary.h"
#include "service/ServiceContext.h"
#include "service/ServiceDataFolder.h"

#include <algorithm>

namespace {

// Device ids compare without regard to ASCII letter case, as the drives' serial numbers do.
bool sameId(const std::string& a, const std::string& b)
{
    // The four-iterator form also compares the lengths, so an id that is only the beginning of
    // another does not match. "Ab12" equals "aB12"; bytes outside A to Z are compared unchanged.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The list file is small by nature; a larger one is cut rather than read without bound.
constexpr size_t kMaxListSize = 1 << 20;

} // namespace

// An empty builder leaves the factory list empty, and then no path is claimed. The deactivated
// list has to be loaded before the first onDeviceAppeared(), which reads it to decide whether a
// drive's button is switched on.
DeviceController::DeviceController(ServiceContext& context, const DeviceOperatorFactoryBuilder& buildFactories)
    : DispatcherObject(context.root, vocabulary::kDeviceControllerObject), m_context(context),
      m_trace(context.dataFolder / kTraceFile)
{
    if (buildFactories)
        m_factories = buildFactories(m_context);
    if (!serviceData::ensureFolder(m_context.dataFolder))
        logMessage("DeviceController::DeviceController: the data folder %s cannot be used\n",
                   m_context.dataFolder.c_str());
    loadDeactivatedList();
}

// Operators go before the factories because each was built with a reference to its factory.
// Destroying an operator also joins its threads, so none of them is running when the factories are
// cleared.
DeviceController::~DeviceController()
{
    for (auto& op : m_operators)
        op.reset();
    m_operators.clear();
    m_factories.clear();
}

// Paths are compared byte by byte elsewhere in this class, so each one coming from the system has
// to pass through here first. Only a to z change, for example "usb#vid" to "USB#VID", which leaves
// multi-byte UTF-8 characters intact.
std::string DeviceController::normalisePath(const std::wstring& path)
{
    std::string text = nsh::text::toUtf8(path);
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Disk interfaces are offered before HID ones. A path listed twice does no harm, since
// onDeviceAppeared() ignores a path that already has an operator.
void DeviceController::enumeratePresentDevices()
{
    for (const std::wstring& path : m_context.presence.presentDiskInterfaces())
        onDeviceAppeared(normalisePath(path));
    for (const std::wstring& path : m_context.presence.presentHidInterfaces())
        onDeviceAppeared(normalisePath(path));
}

// Called by m_showInfo beside the main loop. It is static and works from the id alone, so it needs
// no access to the operator list.
void DeviceController::showInfoIfPreferred(const std::string& deviceId)
{
    if (launcherGetBlinkPreference())
        launcherExecute("com.nemro.EventsActions.storagehub", {"ShowInfo", deviceId});
}

void DeviceController::reconcilePresentDevices()
{
    std::vector<std::string> present;
    for (const std::wstring& path : m_context.presence.presentDiskInterfaces())
        present.push_back(normalisePath(path));
    for (const std::wstring& path : m_context.presence.presentHidInterfaces())
        present.push_back(normalisePath(path));
    // The paths are collected first because onDeviceDisappeared() erases from m_operators, which
    // would break a loop running over it.
    std::vector<std::string> gone;
    for (const auto& op : m_operators) {
        if (std::find(present.begin(), present.end(), op->devicePath()) == present.end())
            gone.push_back(op->devicePath());
    }
    // The number of operators that survive the removals, so that the log can tell the additions.
    // With 3 operators, 1 gone and 1 newly built, before is 2, the final size is 3 and 1 is
    // reported as added. Present paths that no factory takes are not counted.
    size_t before = m_operators.size() - gone.size();
    for (const std::string& path : gone)
        onDeviceDisappeared(path);
    // All present paths are offered again; those already served return early.
    for (const std::string& path : present)
        onDeviceAppeared(path);
    logMessage("DeviceController::reconcilePresentDevices: device events were interrupted; present devices listed "
               "again: %zu removed, %zu added\n",
               gone.size(), m_operators.size() - before);
}

void DeviceController::onDeviceInterfaceEvent(uint32_t eventType, const uint8_t* record, size_t size)
{
    using namespace nsh::service;
    if (eventType != kDeviceArrival && eventType != kDeviceRemoveComplete)
        return;
    // The record is checked for its type and size before a byte of it is read.
    std::optional<DeviceInterfaceRecord> decoded = decodeDeviceInterfaceRecord(record, size);
    if (!decoded) {
        logMessage("DeviceController::onDeviceInterfaceEvent: malformed device event record ignored\n");
        return;
    }
    std::string path = normalisePath(decoded->path);
    // Arrivals count only for the disk interface class. Removals are passed on for any class,
    // because a path without an operator changes nothing in onDeviceDisappeared().
    if (eventType == kDeviceArrival) {
        if (decoded->interfaceClass == kDiskInterfaceGuid)
            onDeviceAppeared(path);
    } else {
        onDeviceDisappeared(path);
    }
}

// The event type alone decides; the kind is not looked at. Event types not listed in the switch
// lock nothing.
void DeviceController::onSessionOrShutdown(uint32_t, uint32_t eventType)
{
    using namespace nsh::service;
    switch (eventType) {
    case 0:
    case kConsoleConnect:
    case kConsoleDisconnect:
    case kRemoteDisconnect:
    case kSessionLogoff:
    case kSessionLock:
        lockAllLockableDevices();
        break;
    default:
        break;
    }
}

// Factories are asked in claim order until one delivers an operator with an id. A factory that
// claims the path but returns null, or an operator with an empty id, does not end the search: the
// next one is tried.
void DeviceController::onDeviceAppeared(const std::string& devicePath)
{
    m_trace.begin();
    for (const auto& op : m_operators) {
        if (op->devicePath() == devicePath) {
            m_trace.line("a Device already exists with this device path : " + devicePath);
            m_trace.end();
            return;
        }
    }
    m_trace.line("device is new");
    for (const auto& factory : m_factories) {
        if (!factory->canHandle(devicePath, m_trace))
            continue;
        m_trace.line("device appeared with devicePath" + devicePath);
        logMessage("Device Appeared = %s\n", escapedForLog(devicePath).c_str());
        std::unique_ptr<DeviceOperator> op = factory->newOperator(devicePath);
        if (!op)
            continue;
        // An empty id would make the drive the root itself: such an operator is never served.
        if (op->deviceId().empty()) {
            m_trace.line("device operator refused: empty device id");
            continue;
        }
        m_trace.line("device operator build");
        // Must come before the button calls, since enableButton() and disableButton() report a
        // change to the controller they know.
        op->setController(this);
        if (isDeactivated(op->deviceId())) {
            m_trace.line("device has been found in deactivated list");
            op->disableButton();
        } else {
            m_trace.line("device has NOT been found in deactivated list");
            op->enableButton();
        }
        // Taken before the move, after which op is empty. The operator itself stays where it is on
        // the heap, so the reference remains valid.
        DeviceOperator& added = *op;
        m_operators.push_back(std::move(op));
        // Sent once the operator is in the list, so a client that answers by asking for the
        // present devices finds this drive among them.
        m_context.root.notifyAll(vocabulary::kDeviceAppeared,
                                 {added.deviceId(), factory->deviceType(), added.productIdText()});
        // The launcher runs are made beside the main loop, in the order the drives came: each
        // starts a process and waits for it (for the main program to take the drive), and the
        // main loop meanwhile polls the buttons of every drive and answers the bus. A press made
        // while drives arrive is so never missed, and the program ends on the last drive plugged in.
        m_showInfo.add(added.deviceId());
        // One operator per path: the remaining factories are not asked.
        break;
    }
    m_trace.end();
}

void DeviceController::onDeviceDisappeared(const std::string& devicePath)
{
    for (auto it = m_operators.begin(); it != m_operators.end();) {
        if ((*it)->devicePath() != devicePath) {
            ++it;
            continue;
        }
        logMessage("Device disappeared = %s\n", escapedForLog(devicePath).c_str());
        // The notice needs the id, so it goes out before the operator is destroyed. The reset then
        // waits for the operator's threads to end.
        m_context.root.notifyAll(vocabulary::kDeviceDisappeared, {(*it)->deviceId()});
        it->reset();
        it = m_operators.erase(it);
    }
}

// Runs the features on the calling thread instead of queueing the command, so the lock commands
// have been carried out when this returns. Unlike DeviceOperator::route(), it does not stop at the
// first feature that handles the message.
void DeviceController::lockAllLockableDevices()
{
    logMessage("Locking all devices that can be locked");
    DispatcherMessage lock(vocabulary::kLock, {}, "", "", "", "");
    for (const auto& op : m_operators) {
        for (const auto& feature : op->features()) {
            if (!feature->handlesMessage(lock))
                continue;
            {
                // Keeps the lock command from overlapping one running on the drive's own thread;
                // it waits until that one is finished. The guard is released before the status
                // notice goes out.
                std::lock_guard guard(op->featureLock());
                feature->performMessage(lock);
            }
            m_context.root.notifyAll(vocabulary::kLockStatusChanged, {op->deviceId()});
        }
    }
}

void DeviceController::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    // The requester gets one reply per drive, and none when no drive is present. A known command
    // with unexpected arguments falls through to the base class.
    if (command == vocabulary::kSendMePresentDevices && message.arguments().empty()) {
        for (const auto& op : m_operators)
            m_context.root.reply(message, vocabulary::kDeviceAppeared,
                                 {op->deviceId(), op->deviceType(), op->productIdText()});
    } else if (command == vocabulary::kLockCompatibleDevices && message.arguments().empty()) {
        lockAllLockableDevices();
    } else {
        DispatcherObject::performMessage(message);
    }
}

bool DeviceController::isDeactivated(const std::string& deviceId) const
{
    return std::any_of(m_deactivated.begin(), m_deactivated.end(),
                       [&](const std::string& id) { return sameId(id, deviceId); });
}

// An empty id, or one already listed in any letter case, is not added; the file is written all the
// same.
void DeviceController::deactivateDevice(const std::string& deviceId)
{
    if (!deviceId.empty() && !isDeactivated(deviceId))
        m_deactivated.push_back(deviceId);
    saveDeactivatedList();
}

void DeviceController::reactivateDevice(const std::string& deviceId)
{
    auto it = std::find_if(m_deactivated.begin(), m_deactivated.end(),
                           [&](const std::string& id) { return sameId(id, deviceId); });
    // Erasing one entry is enough: loading and deactivating both check isDeactivated() first, so
    // an id is never listed twice.
    if (it != m_deactivated.end())
        m_deactivated.erase(it);
    saveDeactivatedList();
}

// When the file cannot be read, the list in memory is kept. Blank lines and repeated ids are
// skipped.
void DeviceController::loadDeactivatedList()
{
    std::string content;
    if (!serviceData::readFile(m_context.dataFolder / kDeactivatedListFile, content, kMaxListSize))
        return;
    m_deactivated.clear();
    size_t start = 0;
    // The last line needs no line break. "A1\na1\nB2" gives A1 and B2: a1 is dropped as a repeat,
    // and the final search finds no break, so the line ends at the content's size.
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && !isDeactivated(line))
            m_deactivated.push_back(line);
        start = end + 1;
    }
}

// Writes the whole list each time, one id per line as loadDeactivatedList() reads it. If the write
// fails, the list in memory still applies for this run.
void DeviceController::saveDeactivatedList()
{
    std::string content;
    for (const std::string& id : m_deactivated)
        content += id + "\n";
    if (!serviceData::replaceFile(m_context.dataFolder / kDeactivatedListFile, content))
        logMessage("DeviceController::saveDeactivatedList: the list could not be written\n");
}
