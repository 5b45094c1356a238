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
#include "common/bus/MessageVocabulary.h"
#include "common/bus/PipeServer.h"
#include "common/bus/ReplyToObject.h"
#include "common/system/DebugLog.h"
#include "security/NSHDiskVolumes.h"
#include "statusitem/NSHStatusItem.h"

#include <wx/app.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <algorithm>

namespace v = vocabulary;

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
    m_stateAnswer.reset();
}

void NSHDriveWindow::answerCame()
{
    if (m_answerTimer)
        m_answerTimer->stop();
    m_stateAnswer.reset();
}

void NSHDriveWindow::serviceLost()
{
    // Only a request still awaited is lost: one answered already, or none sent, needs nothing;
    // nor one written to the pipe that stands now, which the service seen go did not take.
    if (!m_answer || !isAwaitingAnswer())
        return;
    if (m_sentTo && m_sentTo == NSHDeviceArrayController::servicePipeIdentity())
        return;
    logMessage("NSHDriveWindow : the service went away before it answered %s\n", m_command.c_str());
    forgetAnswer();
    requestLost(kServiceGoneText);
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

bool NSHDriveWindow::writeToService(const std::string& replyTo, const std::string& command,
                                    const std::vector<std::string>& arguments)
{
    // Written as the root writes to the service, with the write's outcome kept: a request that
    // reached no service has no answer to wait for.
    DispatcherMessage message(command, arguments, m_deviceId, kServiceRootName, replyTo, root().name());
    m_sentTo = NSHDeviceArrayController::servicePipeIdentity();
    nsh::ipc::PipeWrite written = sendToPipe(kServiceRootName, message.toText());
    return written.openError == nsh::ipc::kErrorSuccess && (written.written || written.queued);
}

bool NSHDriveWindow::sendToDrive(const std::string& command, const std::vector<std::string>& arguments)
{
    forgetAnswer();
    m_command = command;
    m_answer = std::make_unique<ReplyToObject>(root(), name(),
                                               [this](const DispatcherMessage& message) { performMessage(message); });
    if (!writeToService(m_answer->name(), command, arguments)) {
        logMessage("NSHDriveWindow : %s could not be sent to the service\n", command.c_str());
        forgetAnswer();
        return false;
    }
    if (m_answerTimer)
        m_answerTimer->start(answerBound(), [this] { answerBoundEnded(); });
    return true;
}

void NSHDriveWindow::answerBoundEnded()
{
    if (m_stateAnswer) {
        // Neither the answer nor the lock state came within two bounds: the request ends.
        logMessage("NSHDriveWindow : no answer came for %s, nor for the lock state\n", m_command.c_str());
        forgetAnswer();
        noAnswer();
        return;
    }
    logMessage("NSHDriveWindow : no answer came for %s; asking the drive's lock state\n", m_command.c_str());
    askLockState();
    if (m_stateAnswer)
        stillWaiting();
}

void NSHDriveWindow::askLockState()
{
    // The service serves one caller's requests to a drive in order: the state's answer tells what
    // became of the request, whether the drive took it or not.
    m_stateAnswer = std::make_unique<ReplyToObject>(root(), name(), [this](const DispatcherMessage& message) {
        bool state = message.command() == v::resultName(v::kGetLockStatus);
        if (!state && message.command() != v::kErrorNoSuchObject && message.command() != v::kErrorWrongParams)
            return;
        std::optional<bool> locked;
        if (state && message.arguments().size() == 1 && (message.arguments()[0] == "0" || message.arguments()[0] == "1"))
            locked = message.arguments()[0] == "1";
        // This reply-to object goes with the forgotten request: nothing of it is used after that.
        NSHDriveWindow* window = this;
        window->forgetAnswer();
        window->lockStateAnswered(locked);
    });
    if (!writeToService(m_stateAnswer->name(), v::kGetLockStatus, {})) {
        forgetAnswer();
        requestLost(kNotSentText);
        return;
    }
    if (m_answerTimer)
        m_answerTimer->start(answerBound(), [this] { answerBoundEnded(); });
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

std::vector<std::string> waitingLines(const std::vector<std::string>& names)
{
    std::vector<std::string> rows;
    for (size_t i = 0; i < names.size(); ++i) {
        if (rows.size() + 1 == kShownWaitingRows && names.size() > kShownWaitingRows) {
            // The count goes in by name, never as a format of the catalog's text.
            std::string rest = translateText("and {count} more");
            if (size_t at = rest.find("{count}"); at != std::string::npos)
                rest.replace(at, 7, std::to_string(names.size() - i));
            rows.push_back(rest);
            break;
        }
        rows.push_back(i == 0 ? translateText("Waiting:") + " " + names[i] : names[i]);
    }
    return rows;
}

wxString NSHDriveWindow::waitingLine() const
{
    std::vector<std::string> names;
    for (const Turn& turn : m_turns)
        names.push_back(turn.name);
    wxString line;
    for (const std::string& row : waitingLines(names))
        line += (line.empty() ? "" : "\n") + wxString::FromUTF8(row);
    return line;
}

void NSHDriveWindow::fitPanel()
{
    m_panel->Layout();
    wxSize wanted = m_panel->GetSizer() ? m_panel->GetSizer()->GetMinSize() : wxSize();
    wxSize client = GetClientSize();
    if (wanted.y > client.y || wanted.x > client.x) {
        SetClientSize(wxSize(std::max(client.x, wanted.x), std::max(client.y, wanted.y)));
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
