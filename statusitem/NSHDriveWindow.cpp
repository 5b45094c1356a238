// The shared frame of the lock and unlock windows.
#include "statusitem/NSHDriveWindow.h"
#include "statusitem/NSHTrayMenu.h"

#include "ui/NSHDisplayOrder.h"
#include "ui/NSHMain.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "devicemodel/NSHAnswerTimeout.h"
#include "common/bus/ReplyToObject.h"
#include "common/system/DebugLog.h"
#include "security/NSHDiskVolumes.h"
#include "statusitem/NSHStatusItem.h"

#include <wx/app.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <algorithm>

namespace {

DispatcherRoot& applicationRoot()
{
    return *nshMain().getDispatcherRoot();
}

} // namespace

NSHDriveWindow::NSHDriveWindow(NSHStatusItem* owner, const std::string& busName)
    : wxFrame(nullptr, wxID_ANY, "Nemro Storage Hub", wxDefaultPosition, wxSize(400, 250),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      DispatcherObject(applicationRoot(), busName), m_owner(owner)
{
    m_answerTimer = owner->makeAnswerTimer();
    SetIcons(programIcons("IDI_MAINICON"));
    SetBackgroundColour(wxColour(232, 232, 232));
    m_panel = new wxPanel(this);
    m_panel->SetBackgroundColour(wxColour(232, 232, 232));
    Bind(wxEVT_CLOSE_WINDOW, &NSHDriveWindow::onClose, this);
    // The user types a drive's login here: a window the suite brings up by itself stays below it.
    markAsEntryWindow(*this);
}

NSHDriveWindow::~NSHDriveWindow() = default;

void NSHDriveWindow::forgetAnswer()
{
    if (m_answerTimer)
        m_answerTimer->stop();
    m_answer.reset();
}

void NSHDriveWindow::answerCame()
{
    if (m_answerTimer)
        m_answerTimer->stop();
}

bool NSHDriveWindow::work(std::function<void()> job, std::function<void()> done)
{
    return m_work.start(std::move(job), [this, done = std::move(done)] {
        if (m_retired) {
            m_owner->retiredWorkEnded(this);
            return;
        }
        if (done)
            done();
    });
}

std::string NSHDriveWindow::answerName() const
{
    return m_answer ? m_answer->name() : std::string();
}

NSHDevice* NSHDriveWindow::device() const
{
    NSHDeviceArrayController* controller = m_owner->controller();
    return controller && !m_deviceId.empty() ? controller->findDevice(m_deviceId) : nullptr;
}

void NSHDriveWindow::keepDisk()
{
    NSHDevice* drive = device();
    m_diskNumber = drive ? drive->getDiskNumber() : -1;
    m_diskPath.clear();
}

void NSHDriveWindow::rescanThen(std::function<void()> done)
{
    int disk = m_diskNumber;
    std::string path = m_diskPath;
    if (!work([disk, path] { rescanAndRefreshDisk(disk, realDiskPause(), path); }, std::move(done)))
        logMessage("NSHDriveWindow : a disk job is still running\n");
}

void NSHDriveWindow::closeOwn()
{
    m_owner->closeWindow(this);
}

void NSHDriveWindow::sendToDrive(const std::string& command, const std::vector<std::string>& arguments)
{
    forgetAnswer();
    m_answer = std::make_unique<ReplyToObject>(root(), name(),
                                               [this](const DispatcherMessage& message) { performMessage(message); });
    if (m_answerTimer)
        m_answerTimer->start(answerBound(), [this, command] {
            logMessage("NSHDriveWindow : no answer came for %s\n", command.c_str());
            if (!awaitsLateAnswer())
                forgetAnswer();
            noAnswer();
        });
    root().sendToService(m_deviceId, m_answer->name(), command, arguments);
}

std::vector<std::string> NSHDriveWindow::waitingDevices() const
{
    std::vector<std::string> ids;
    for (const Turn& turn : m_turns)
        ids.push_back(turn.deviceId);
    return ids;
}

void NSHDriveWindow::waitTurn(const std::string& deviceId)
{
    if (deviceId == m_deviceId ||
        std::any_of(m_turns.begin(), m_turns.end(), [&](const Turn& turn) { return turn.deviceId == deviceId; }))
        return;
    // Only drives the controller knows come here (the menu's, and code 1 once the drive is ready),
    // so the turns are bounded by the drives present.
    m_turns.push_back({deviceId, shownName(deviceId)});
}

std::string NSHDriveWindow::shownName(const std::string& deviceId) const
{
    NSHDeviceArrayController* controller = m_owner->controller();
    NSHDevice* drive = controller ? controller->findDevice(deviceId) : nullptr;
    return drive ? shownDriveName(controller, *drive) : deviceId;
}

wxString NSHDriveWindow::waitingLine() const
{
    wxString names;
    for (const Turn& turn : m_turns)
        names += (names.empty() ? "" : ", ") + wxString::FromUTF8(turn.name);
    return names.empty() ? names : wxString::FromUTF8(translateText("Waiting:")) + " " + names;
}

void NSHDriveWindow::fitPanel()
{
    m_panel->Layout();
    wxSize wanted = m_panel->GetSizer() ? m_panel->GetSizer()->GetMinSize() : wxSize();
    wxSize client = GetClientSize();
    if (wanted.y > client.y) {
        SetClientSize(wxSize(std::max(client.x, wanted.x), wanted.y));
        m_panel->Layout();
    }
    Refresh();
}

void NSHDriveWindow::onClose(wxCloseEvent&)
{
    closeOwn();
}

wxStaticBitmap* lockPicture(wxWindow* parent)
{
    wxImage image = loadPngResource("LOCK_ICON", "PNG");
    if (image.IsOk())
        image.Rescale(64, 64, wxIMAGE_QUALITY_HIGH);
    return new wxStaticBitmap(parent, wxID_ANY, wxBitmap(image));
}

wxBitmap progressPicture(const char* name)
{
    return wxBitmap(loadPngResource(name, "PNG"));
}
