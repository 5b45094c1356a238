// NSHApp: the start-up, the exit and the operations the windows and the other programs use.
#include "app/NSHApp.h"

#include "app/NSHGetMessage.h"
#include "app/NSHMainWindow.h"
#include "app/NSHPreferencesWindow.h"
#include "ui/NSHDisplayOrder.h"
#include "ui/NSHResources.h"
#include "app/NSHShowPanelRequest.h"
#include "ui/NSHWxTimer.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ShellFolders.h"
#include "panels/NSHMessageBox.h"
#include "platform/session/ChildProcess.h"
#include "platform/window/NamedMutex.h"
#include "platform/window/wx/WxTaskQueue.h"

#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <clocale>
#include <csignal>
#include <cstdlib>

namespace w = nsh::window;

namespace {

NSHTimerFactory& timerFactory()
{
    static NSHTimerFactory factory = [] { return std::unique_ptr<NSHRepeatingTimer>(new NSHWxTimer); };
    return factory;
}

// The toolkit's log messages go to the debug logger: none of them may open a dialog.
class NSHLogTarget final : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override
    {
        logMessage("%s", message.utf8_str().data());
    }
};

volatile sig_atomic_t g_endRequested = 0;

void requestEnd(int)
{
    g_endRequested = 1;
}

// SIGTERM and SIGINT end the program as closing its window does, so its exit runs in order; the
// handler only marks the request, which a timer of the GUI thread takes up.
class NSHEndRequestWatch final : public wxTimer {
public:
    NSHEndRequestWatch()
    {
        struct sigaction action{};
        action.sa_handler = requestEnd;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        Start(200);
    }
    void Notify() override
    {
        if (g_endRequested && wxTheApp) {
            Stop();
            wxTheApp->ExitMainLoop();
        }
    }
};

} // namespace

wxIMPLEMENT_APP_NO_MAIN(NSHApp);

namespace {

std::unique_ptr<w::NamedMutex>& singleInstance()
{
    static std::unique_ptr<w::NamedMutex> held;
    return held;
}

} // namespace

bool acquireSingleInstanceMutex(const std::string& name)
{
    auto mutex = takeSingleInstanceMutex(name);
    if (!mutex)
        return false;
    singleInstance() = std::move(mutex);
    return true;
}

void releaseSingleInstanceMutex()
{
    singleInstance().reset();
}

NSHApp::NSHApp() = default;
NSHApp::~NSHApp() = default;

bool NSHApp::OnInit()
{
    delete wxLog::SetActiveTarget(new NSHLogTarget);
    std::optional<NotificationRequest> request = takeStartRequest();
    if (!acquireSingleInstanceMutex(kSingleInstanceMutexName)) {
        // Started with a request while another instance runs (it may still be starting): the
        // request goes to that instance's window.
        if (request && startFailureExitCode() == 0 && !forwardRequest(kMainWindowTitle, *request, kForwardRequestLimit))
            logMessage("NSHApp: the running main program showed no window; code %d for %s not delivered",
                       static_cast<int>(request->code), request->deviceId.c_str());
        return false;
    }
    if (::isLogEnabled())
        setLogEnabled(true);
    setLogFileName(kLogFileName);
    logMessage("open Nemro Storage Hub");

    startToolkitAndBus();

    m_mainWindow = new NSHMainWindow(this);
    m_mainViewController = m_mainWindow;
    // Started with another program's request (a plugged drive, a button), the window comes up by
    // itself: the keyboard stays where the user types. A request the user chose in the sender
    // brings it with the keyboard.
    if (request && !request->chosen)
        showUnprompted(*m_mainWindow);
    else
        m_mainWindow->Show();
    m_preferencesWindow = new NSHPreferencesWindow();
    m_deviceArrayController = new NSHDeviceArrayController(*m_root, m_mainViewController, timerFactory());

    if (!findNotificationWindow(kStatusItemWindowTitle))
        startStatusItem();
    m_commandWindow = new NSHGetMessage(this);

    NSHShowPanelRequest::Target target;
    target.isReadyToShow = [this](const std::string& deviceId) {
        NSHDevice* device = m_deviceArrayController ? m_deviceArrayController->findDevice(deviceId) : nullptr;
        return device && device->isReady() && m_mainWindow && m_mainWindow->getSelectedDevice() != nullptr;
    };
    target.selectDevice = [this](const std::string& deviceId) {
        if (m_mainWindow)
            m_mainWindow->selectDevice(deviceId);
    };
    target.isDialogOpen = [this] { return m_mainWindow && m_mainWindow->holdsOpenDialog(); };
    target.selectTool = [this](int panel) {
        if (!m_mainWindow)
            return;
        // Another panel is a switch the user did not ask for: the keyboard leaves the panel
        // shown before it goes (the change of drive before it did the same).
        if (panel != m_mainWindow->getCurrentPanel() || !m_mainWindow->IsActive())
            m_mainWindow->leaveFieldsUnfocused();
        m_mainWindow->selectTool(panel);
    };
    m_showPanel = std::make_unique<NSHShowPanelRequest>(std::move(target));
    m_endWatch = std::make_unique<NSHEndRequestWatch>();
    m_statusItemRestart = std::make_unique<wxTimer>();
    m_statusItemRestart->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { statusItemRestartTick(); });

    // The request this program was started with is taken as its command window would take it
    // (main() took only the codes that may come from outside).
    if (request)
        showDevicePanel(request->code, request->deviceId, request->made);
    return true;
}

void NSHApp::leaveScreen()
{
    // Every window leaves the screen now, not once the process has ended: the jobs the windows left
    // are waited for after the toolkit, and a window still mapped then would stand frozen.
    for (wxWindow* window : wxTopLevelWindows)
        window->Hide();
    flushDisplay();
}

int NSHApp::OnExit()
{
    logMessage("close Nemro Storage Hub");
    leaveScreen();
    m_endWatch.reset();
    m_statusItemRestart.reset();
    if (m_showPanel)
        m_showPanel->stop();
    if (!NSHPreferencesWindow::isStartAtLogin())
        postCommandToStatusItem(kCommandEndStatusItem);
    // The command window and the single instance go before anything waits: a program started
    // meanwhile runs as the one instance and gets the requests made to it.
    delete m_commandWindow;
    m_commandWindow = nullptr;
    releaseSingleInstanceMutex();

    // The windows go first, with their panels' bus objects, while the controller and the root
    // still stand; then the controller, then the root.
    if (m_deviceArrayController)
        m_deviceArrayController->detachView();
    m_mainViewController = nullptr;
    if (m_mainWindow)
        m_mainWindow->Destroy();
    if (m_preferencesWindow)
        m_preferencesWindow->Destroy();
    m_mainWindow = nullptr;
    m_preferencesWindow = nullptr;
    DeletePendingObjects();
    flushDisplay();
    m_showPanel.reset();
    return NSHMain::OnExit();
}

void NSHApp::showMainWindow()
{
    // Asked by another program (the launcher for a drive or a button, the status item): the window
    // comes to the front without taking the keyboard from the window where the user types.
    if (m_mainWindow)
        showUnprompted(*m_mainWindow);
}

void NSHApp::activateMainWindow()
{
    // The user chose it in another of the suite's programs: the window comes to the front and
    // takes the keyboard, as a window the user opens does.
    if (!m_mainWindow)
        return;
    if (m_mainWindow->IsIconized())
        m_mainWindow->Iconize(false);
    m_mainWindow->Show();
    m_mainWindow->Raise();
}

void NSHApp::showPreferencesWindow()
{
    if (!m_preferencesWindow)
        return;
    m_preferencesWindow->Show();
    m_preferencesWindow->Raise();
}

int NSHApp::panelForCode(uint64_t code)
{
    switch (code) {
    case kCopyDataShowShortcuts:
        return kPanelShortcut;
    case kCopyDataShowEncryption:
        return kPanelEncryption;
    case kCopyDataShowEco:
        return kPanelEco;
    default:
        return kPanelInfo;
    }
}

void NSHApp::showDevicePanel(uint64_t code, const std::string& deviceId, std::optional<uint64_t> made)
{
    logMessage("Panel id : %d\n deviceId  %s", static_cast<int>(code), deviceId.c_str());
    if (made && m_newestShowRequest && *made < *m_newestShowRequest) {
        logMessage("NSHApp: the request for %s was made before the one taken last and is left", deviceId.c_str());
        return;
    }
    if (made)
        m_newestShowRequest = made;
    if (m_showPanel)
        m_showPanel->start(deviceId, panelForCode(code));
}

void NSHApp::lockUnlockSelectedDevice()
{
    NSHDevice* device = m_mainWindow ? m_mainWindow->getSelectedDevice() : nullptr;
    if (!device)
        return;
    const std::string payload = copyDataPayload(device->getId());
    auto window = findNotificationWindow(kStatusItemWindowTitle);
    if (!window) {
        restartStatusItemFor(payload);
        return;
    }
    w::sendCopyData(*window, kCopyDataLockUnlock, payload, std::chrono::seconds(10));
    m_mainWindow->Lower();
}

void NSHApp::restartStatusItemFor(const std::string& payload)
{
    std::vector<std::string> argv{(nsh::shell::moduleFolder() / kStatusItemProgramName).string()};
    for (std::string& word : requestArguments({kCopyDataLockUnlock, payload.substr(0, payload.find('\0'))}))
        argv.push_back(std::move(word));
    pid_t pid = -1;
    int error = nsh::shell::startDetached(argv, &pid);
    if (error != 0) {
        logMessage("NSHApp::lockUnlockSelectedDevice: the status program could not be started (error %d)", error);
        statusItemRestartFailed();
        return;
    }
    logMessage("NSHApp::lockUnlockSelectedDevice: the status program had gone; started again");
    m_restartedStatusItem = pid;
    m_restartSince = std::chrono::steady_clock::now();
    if (m_statusItemRestart)
        m_statusItemRestart->Start(kStatusItemRestartPollMs);
}

bool NSHApp::isAwaitingStatusItem() const
{
    return m_statusItemRestart && m_statusItemRestart->IsRunning();
}

void NSHApp::statusItemRestartTick()
{
    if (findNotificationWindow(kStatusItemWindowTitle)) {
        m_statusItemRestart->Stop();
        if (m_mainWindow)
            m_mainWindow->Lower();
        return;
    }
    // A program that found another instance hands the request on and ends; the window is looked
    // for first, so that ending is not taken for a failure once the other instance shows it.
    const bool ended = !nsh::session::processRuns(m_restartedStatusItem);
    if (ended || std::chrono::steady_clock::now() - m_restartSince >= kStatusItemRestartLimit) {
        m_statusItemRestart->Stop();
        logMessage("NSHApp::lockUnlockSelectedDevice: the status program %s without showing its window",
                   ended ? "ended" : "took too long");
        statusItemRestartFailed();
    }
}

void NSHApp::statusItemRestartFailed()
{
    showPanelMessage(m_mainWindow,
                     _("The status item could not be started, so the drive cannot be locked or unlocked now."),
                     "Nemro Storage Hub", wxOK | wxICON_ERROR);
}

void NSHApp::reattachSecurityPanel()
{
    if (m_mainWindow)
        m_mainWindow->reattachSecurityPanel();
}

NSHInfoPanel* NSHApp::getInfoPanel() const
{
    return m_mainWindow ? m_mainWindow->getInfoPanel() : nullptr;
}

void NSHApp::postCommandToStatusItem(uint64_t code)
{
    auto window = findNotificationWindow(kStatusItemWindowTitle);
    if (!window)
        window = waitForNotificationWindow(kStatusItemWindowTitle);
    if (window)
        w::postCommand(*window, code);
}

void NSHApp::sendCopyDataToStatusItem(uint64_t code, const std::string& payload)
{
    auto window = findNotificationWindow(kStatusItemWindowTitle);
    if (!window)
        window = waitForNotificationWindow(kStatusItemWindowTitle);
    if (window)
        w::sendCopyData(*window, code, payload, std::chrono::seconds(10));
}

void NSHApp::startStatusItem()
{
    int error = nsh::shell::startDetached({(nsh::shell::moduleFolder() / kStatusItemProgramName).string()});
    if (error != 0)
        logMessage("NSHApp::startStatusItem: the status program could not be started (error %d)", error);
}
