// NSHStatusItem: the menu, the window messages, the lock windows and the blink.
#include "statusitem/NSHStatusItem.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ShellFolders.h"
#include "platform/device/LogicalDrives.h"
#include "platform/text/Utf8.h"
#include "statusitem/NSHLockWindow.h"
#include "statusitem/NSHUnlockWindow.h"
#include "ui/NSHWxTimer.h"

#include <wx/app.h>

#include <algorithm>

namespace w = nsh::window;

NSHStatusItem::Environment NSHStatusItem::programEnvironment()
{
    Environment env;
    env.volumes = machineDisksLister();
    env.endProgram = [] {
        if (wxTheApp)
            wxTheApp->ExitMainLoop();
    };
    env.openVolume = [](const std::string& root) {
        std::filesystem::path folder;
        if (!nsh::device::volumeRootFolder(nsh::text::fromUtf8Lenient(root), folder) ||
            nsh::shell::openWithDefaultHandler(folder) != 0)
            logMessage("NSHStatusItem : the volume %s could not be opened", root.c_str());
    };
    // The main program is opened from the icon or the menu only: the user chose it here, and its
    // window comes with the keyboard.
    env.openMainProgram = [] {
        if (auto window = findNotificationWindow(kMainWindowTitle))
            w::postCommand(*window, kCommandActivateMainWindow);
        else
            nsh::shell::startDetached({(nsh::shell::moduleFolder() / "NemroStorageHub").string()});
    };
    env.showInMainProgram = [](const std::string& deviceId) { sendToMainWindow(deviceId, kCopyDataShowInfo, true); };
    env.endMainProgram = [] {
        if (auto window = findNotificationWindow(kMainWindowTitle))
            w::postDestroy(*window);
    };
    env.makeIcon = [](NSHTrayHandlers handlers) { return createTrayIcon(kStatusItemWindowTitle, std::move(handlers)); };
    return env;
}

NSHStatusItem::NSHStatusItem(Environment environment)
    : NMNotificationWindow(kStatusItemWindowTitle), m_env(std::move(environment)),
      m_volumeWatch(m_env.volumes, [this] {
          if (m_icon)
              m_icon->menuChanged();
      })
{
    m_blinkTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { blinkStep(); });
    m_waitTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { waitForDeviceTick(); });
    m_volumeTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { refreshVolumes(); });
    m_volumeTimer.Start(kVolumeCheckPeriodMs);
    m_hostTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { lookForHost(); });
    if (!lookForHost()) {
        logMessage("NSHStatusItem : the desktop has no notification area (no system tray, no StatusNotifierWatcher); "
                   "running without an icon until one appears");
        m_hostTimer.Start(kHostCheckPeriodMs);
    }
}

NSHTrayHandlers NSHStatusItem::trayHandlers()
{
    NSHTrayHandlers handlers;
    handlers.buildMenu = [this] {
        m_menu = buildMenu();
        return m_menu;
    };
    handlers.command = [this](int id) { menuCommand(id); };
    handlers.activate = [this] {
        if (m_env.openMainProgram)
            m_env.openMainProgram();
    };
    return handlers;
}

bool NSHStatusItem::lookForHost()
{
    if (!m_icon && m_env.makeIcon) {
        m_icon = m_env.makeIcon(trayHandlers());
        if (m_icon && m_hostTimer.IsRunning()) {
            logMessage("NSHStatusItem : a notification area has appeared (%s)", m_icon->kind());
            m_icon->setPicture(m_picture);
        }
    }
    // A host once found follows its own restarts (the tray's icon docks in the new tray, the
    // indicator registers with the new watcher): the look ends.
    if (m_icon)
        m_hostTimer.Stop();
    return m_icon != nullptr;
}

NSHStatusItem::~NSHStatusItem()
{
    m_blinkTimer.Stop();
    m_waitTimer.Stop();
    m_volumeTimer.Stop();
    m_hostTimer.Stop();
    // The windows' bus objects go now, while the root stands; the frames follow at once.
    delete m_lockWindow;
    m_lockWindow = nullptr;
    delete m_unlockWindow;
    m_unlockWindow = nullptr;
    for (NSHDriveWindow* window : m_retired)
        delete window;
    m_retired.clear();
    m_menu = {};
    m_icon.reset();
}

void NSHStatusItem::addDevice(NSHDevice*)
{
    startBlink();
    refreshVolumes();
    if (m_icon)
        m_icon->menuChanged();
}

void NSHStatusItem::removeDevice(NSHDevice* device)
{
    // The proxy is freed after this call: the windows that work on it learn it is gone now.
    const std::string& id = device->getId();
    if (m_lockWindow && m_lockWindow->deviceId() == id)
        m_lockWindow->deviceGone();
    if (m_unlockWindow && m_unlockWindow->deviceId() == id)
        m_unlockWindow->deviceGone();
    if (m_icon)
        m_icon->menuChanged();
}

void NSHStatusItem::serviceLost()
{
    m_serviceLost = true;
    for (NSHDriveWindow* window : {static_cast<NSHDriveWindow*>(m_lockWindow), static_cast<NSHDriveWindow*>(m_unlockWindow)})
        if (window)
            window->serviceLost();
}

void NSHStatusItem::registeredAgain()
{
    m_serviceLost = false;
    if (m_lockWindow)
        m_lockWindow->serviceBack();
}

void NSHStatusItem::deviceNotification(int code)
{
    if (code == kNotificationLockStatus) {
        startBlink();
        if (m_unlockWindow)
            m_unlockWindow->lockStateChanged();
    }
    // Unlocked, the drive's volumes come; locked, they go; a new disk number is another disk.
    if (code == kNotificationLockStatus || code == kNotificationDiskNumber)
        refreshVolumes();
    if (m_icon)
        m_icon->menuChanged();
}

NSHTrayMenu NSHStatusItem::buildMenu() const
{
    return buildTrayMenu(controller(), m_volumeWatch.lister());
}

void NSHStatusItem::refreshVolumes()
{
    // While the lock window dismounts, the watch keeps the ask until the lock is through.
    std::vector<int> disks;
    if (NSHDeviceArrayController* devices = controller())
        for (int index = 0; index < devices->getDeviceCount(); ++index)
            if (const NSHDevice* device = devices->getDeviceAt(index); device->isReady())
                disks.push_back(device->getDiskNumber());
    m_volumeWatch.refresh(std::move(disks));
}

void NSHStatusItem::menuCommand(int id)
{
    if (id < kTrayFirstEntryId) {
        onCommand(static_cast<uint64_t>(id));
        return;
    }
    const NSHStructDevice* record = m_menu.findRecord(id);
    if (!record)
        return;
    NSHStructDevice chosen = *record;
    NSHDeviceArrayController* devices = controller();
    NSHDevice* device = devices ? devices->findDevice(chosen.getDeviceId()) : nullptr;
    switch (chosen.getAction()) {
    case kTrayShowDevice:
        if (device && m_env.showInMainProgram)
            m_env.showInMainProgram(device->getId());
        break;
    case kTrayOpenVolume:
        if (m_env.openVolume)
            m_env.openVolume(chosen.getPath());
        break;
    case kTrayOpenLockWindow:
        if (device)
            openLockWindow(device->getId());
        break;
    case kTrayOpenUnlockWindow:
        if (device)
            openUnlockWindow(device->getId());
        break;
    default:
        break;
    }
}

void NSHStatusItem::onCommand(uint64_t code)
{
    switch (code) {
    case kCommandEndStatusItem:
        onDestroy();
        break;
    case kCommandCloseLockWindows:
        closeLockWindows();
        break;
    case kCommandExit:
        onDestroy();
        if (m_env.endMainProgram)
            m_env.endMainProgram();
        break;
    case kCommandShowMainWindow:
        if (m_env.openMainProgram)
            m_env.openMainProgram();
        break;
    default:
        // Menu entries arrive from the icon; another program never picks one.
        break;
    }
}

void NSHStatusItem::onCopyData(uint64_t code, const std::string& deviceId)
{
    if (code == kCopyDataLockUnlock) {
        lockUnlockRequest(deviceId);
        return;
    }
    // Code 2 is this program's own follow-up of code 1, handed over inside the program: from
    // another process it is not taken.
    if (code == kCopyDataLockUnlockReady)
        logMessage("NSHStatusItem : code 2 from another program ignored");
}

void NSHStatusItem::lockUnlockRequest(const std::string& deviceId)
{
    // A second request for the same id waits afresh; a full list makes room by its oldest.
    auto same = std::find_if(m_waiting.begin(), m_waiting.end(),
                             [&](const Waiting& waiting) { return waiting.deviceId == deviceId; });
    if (same != m_waiting.end())
        m_waiting.erase(same);
    else if (m_waiting.size() >= kMaxWaitingDevices)
        m_waiting.erase(m_waiting.begin());
    m_waiting.push_back({deviceId, now()});
    if (!m_waitTimer.IsRunning())
        m_waitTimer.Start(kWaitForDevicePeriodMs);
}

std::vector<std::string> NSHStatusItem::waitingDevices() const
{
    std::vector<std::string> ids;
    for (const auto& waiting : m_waiting)
        ids.push_back(waiting.deviceId);
    return ids;
}

std::chrono::steady_clock::time_point NSHStatusItem::now() const
{
    return m_env.now ? m_env.now() : std::chrono::steady_clock::now();
}

void NSHStatusItem::waitForDeviceTick()
{
    NSHDeviceArrayController* devices = controller();
    std::vector<std::string> ready;
    auto tooOld = now() - kWaitForDeviceLimit;
    for (auto waiting = m_waiting.begin(); waiting != m_waiting.end();) {
        NSHDevice* device = devices ? devices->findDevice(waiting->deviceId) : nullptr;
        if (device && device->isReady()) {
            ready.push_back(waiting->deviceId);
            waiting = m_waiting.erase(waiting);
        } else if (waiting->since <= tooOld) {
            logMessage("NSHStatusItem : no ready drive came for a lock or unlock request; it is dropped");
            waiting = m_waiting.erase(waiting);
        } else {
            ++waiting;
        }
    }
    if (m_waiting.empty())
        m_waitTimer.Stop();
    for (const auto& id : ready)
        lockOrUnlock(id);
}

void NSHStatusItem::lockOrUnlock(const std::string& deviceId)
{
    NSHDeviceArrayController* devices = controller();
    NSHDevice* device = devices ? devices->findDevice(deviceId) : nullptr;
    if (!device) {
        logMessage("StatusItem Lock/Unlock: Device not found, should not happen");
        return;
    }
    if (device->isLocked())
        openUnlockWindow(deviceId);
    else
        openLockWindow(deviceId);
}

namespace {

// Only a drive that the menu offers to lock or unlock gets a lock or unlock window: another
// drive's lock would dismount its volumes for a request the drive cannot answer.
bool canLock(NSHDeviceArrayController* devices, const std::string& deviceId)
{
    NSHDevice* device = devices ? devices->findDevice(deviceId) : nullptr;
    if (device && hasLockEntry(*device))
        return true;
    logMessage("NSHStatusItem : %s cannot be locked or unlocked; the request is refused", deviceId.c_str());
    return false;
}

} // namespace

void NSHStatusItem::onDestroy()
{
    if (m_ending)
        return;
    m_ending = true;
    if (m_env.endProgram)
        m_env.endProgram();
}

void NSHStatusItem::openLockWindow(const std::string& deviceId)
{
    if (!canLock(controller(), deviceId))
        return;
    if (!m_lockWindow)
        m_lockWindow = new NSHLockWindow(this);
    m_lockWindow->showForDevice(deviceId);
}

void NSHStatusItem::openUnlockWindow(const std::string& deviceId)
{
    if (!canLock(controller(), deviceId))
        return;
    if (!m_unlockWindow)
        m_unlockWindow = new NSHUnlockWindow(this);
    m_unlockWindow->showForDevice(deviceId);
}

void NSHStatusItem::closeLockWindows()
{
    // From outside both windows go; what they had not done with is not lost without a word.
    for (NSHDriveWindow* window : {static_cast<NSHDriveWindow*>(m_lockWindow), static_cast<NSHDriveWindow*>(m_unlockWindow)}) {
        if (!window)
            continue;
        std::string names;
        for (const std::string& name : window->unfinishedDrives())
            names += (names.empty() ? "" : ", ") + name;
        if (!names.empty())
            logMessage("NSHStatusItem : the %s window was closed before it was through with: %s",
                       window == m_lockWindow ? "lock" : "unlock", names.c_str());
    }
    closeLockWindow();
    closeUnlockWindow();
}

void NSHStatusItem::closeWindow(NSHDriveWindow* window)
{
    if (window && window == m_lockWindow)
        closeLockWindow();
    else if (window && window == m_unlockWindow)
        closeUnlockWindow();
}

void NSHStatusItem::closeLockWindow()
{
    if (!m_lockWindow)
        return;
    NSHDriveWindow* window = m_lockWindow;
    m_lockWindow = nullptr;
    letGo(window);
    // Its dismount's wait for the listing goes with it; the asks kept meanwhile are served.
    m_volumeWatch.release();
}

void NSHStatusItem::closeUnlockWindow()
{
    if (!m_unlockWindow)
        return;
    NSHDriveWindow* window = m_unlockWindow;
    m_unlockWindow = nullptr;
    letGo(window);
}

void NSHStatusItem::letGo(NSHDriveWindow* window)
{
    // The frame goes at idle time, after the handler that asked for it has returned; its bus
    // object leaves the root at once, so a late answer finds no receiver. A frame whose disk work
    // runs is only hidden: deleting it would wait for the disk on this thread.
    window->Hide();
    window->forgetAnswer();
    window->root().unregisterObject(window);
    if (window->isWorking()) {
        window->retire();
        m_retired.push_back(window);
        return;
    }
    window->Destroy();
}

void NSHStatusItem::retiredWorkEnded(NSHDriveWindow* window)
{
    auto found = std::find(m_retired.begin(), m_retired.end(), window);
    if (found == m_retired.end())
        return;
    m_retired.erase(found);
    bool lockWindow = dynamic_cast<NSHLockWindow*>(window) != nullptr;
    window->Destroy();
    if (lockWindow)
        refreshVolumes();
}

std::unique_ptr<NSHRepeatingTimer> NSHStatusItem::makeAnswerTimer() const
{
    if (m_env.answerTimers)
        return m_env.answerTimers();
    return std::make_unique<NSHWxTimer>();
}

void NSHStatusItem::setPicture(NSHTrayIcon::Picture picture)
{
    m_picture = picture;
    if (m_icon)
        m_icon->setPicture(picture);
}

void NSHStatusItem::startBlink()
{
    m_blinkCount = 0;
    if (!m_blinkTimer.IsRunning())
        m_blinkTimer.Start(kBlinkPeriodMs);
}

void NSHStatusItem::blinkStep()
{
    ++m_blinkCount;
    if (m_blinkCount < kBlinkTicks) {
        setPicture(m_blinkCount % 2 == 0 ? NSHTrayIcon::kMainPicture : NSHTrayIcon::kBlinkPicture);
        return;
    }
    m_blinkTimer.Stop();
    setPicture(NSHTrayIcon::kMainPicture);
}
