// NSHApp: the start-up, the exit and the operations the windows and the other programs use.
#include "app/NSHApp.h"

#include "app/NSHGetMessage.h"
#include "app/NSHMainWindow.h"
#include "app/NSHPreferencesWindow.h"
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

bool acquireSingleInstanceMutex(const std::string& name)
{
    static std::unique_ptr<w::NamedMutex> held;
    auto mutex = takeSingleInstanceMutex(name);
    if (!mutex)
        return false;
    held = std::move(mutex);
    return true;
}

NSHApp::NSHApp() = default;
NSHApp::~NSHApp() = default;

bool NSHApp::OnInit()
{
    delete wxLog::SetActiveTarget(new NSHLogTarget);
    if (!acquireSingleInstanceMutex(kSingleInstanceMutexName))
        return false;
    if (::isLogEnabled())
        setLogEnabled(true);
    setLogFileName(kLogFileName);
    logMessage("open Nemro Storage Hub");

    startToolkitAndBus();

    m_mainWindow = new NSHMainWindow(this);
    m_mainViewController = m_mainWindow;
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
    target.selectTool = [this](int panel) {
        if (m_mainWindow)
            m_mainWindow->selectTool(panel);
    };
    m_showPanel = std::make_unique<NSHShowPanelRequest>(std::move(target));
    m_endWatch = std::make_unique<NSHEndRequestWatch>();
    return true;
}

int NSHApp::OnExit()
{
    logMessage("close Nemro Storage Hub");
    m_endWatch.reset();
    if (m_showPanel)
        m_showPanel->stop();
    if (!NSHPreferencesWindow::isStartAtLogin())
        postCommandToStatusItem(kCommandEndStatusItem);
    delete m_commandWindow;
    m_commandWindow = nullptr;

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
    m_showPanel.reset();
    return NSHMain::OnExit();
}

void NSHApp::showMainWindow()
{
    if (!m_mainWindow)
        return;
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

void NSHApp::showDevicePanel(uint64_t code, const std::string& deviceId)
{
    logMessage("Panel id : %d\n deviceId  %s", static_cast<int>(code), deviceId.c_str());
    if (m_showPanel)
        m_showPanel->start(deviceId, panelForCode(code));
}

void NSHApp::lockUnlockSelectedDevice()
{
    NSHDevice* device = m_mainWindow ? m_mainWindow->getSelectedDevice() : nullptr;
    if (!device)
        return;
    sendCopyDataToStatusItem(kCopyDataLockUnlock, copyDataPayload(device->getId()));
    m_mainWindow->Lower();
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
