// The lock run: dismount on the worker, the lock request, the answer and the rescan on the worker.
#include "statusitem/NSHLockWindow.h"

#include "devicemodel/NSHDevice.h"
#include "statusitem/NSHStatusItem.h"
#include "devicemodel/NSHText.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "controls/NMLiteralLabel.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHDiskVolumes.h"
#include "security/NSHErrorUnmount.h"
#include "security/NSHSecurityRules.h"

#include <wx/statbmp.h>

#include "controls/NMProgressIndicator.h"

#include "ui/NSHDisplayOrder.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace v = vocabulary;

namespace {

wxString text(const char* english)
{
    return wxString::FromUTF8(translateText(english));
}

} // namespace

NSHLockWindow::NSHLockWindow(NSHStatusItem* owner) : NSHDriveWindow(owner, "Lock_DispatcherObject")
{
    m_errorUnmount = new NSHErrorUnmount(this);
    Bind(NSH_EVT_DIALOG_FORCE, &NSHLockWindow::onForceUnmount, this, kDialogForceId);
    Bind(NSH_EVT_DIALOG_RETRY, &NSHLockWindow::onRetryUnmount, this, kDialogRetryId);
    Bind(NSH_EVT_DIALOG_CANCEL, &NSHLockWindow::onCancelUnmount, this, kDialogCancelId);

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(15);
    column->Add(lockPicture(m_panel), 0, wxALIGN_CENTER | wxALL, 5);
    column->AddSpacer(5);
    m_message = new wxStaticText(m_panel, wxID_ANY, wxString::FromUTF8(translateText("Unmounting volumes...")),
                                 wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    column->Add(m_message, 0, wxEXPAND | wxALL, 5);
    // The drive this run is for, and the drives waiting their turn.
    m_drive = new wxStaticText(m_panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    m_drive->SetFont(m_drive->GetFont().Bold());
    m_drive->Hide();
    column->Add(m_drive, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    m_waiting = new wxStaticText(m_panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    m_waiting->Hide();
    column->Add(m_waiting, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    column->AddSpacer(5);
    wxBitmap spinnerPicture = progressPicture("PROGRESS-32");
    auto* spinnerPanel = new wxPanel(m_panel);
    spinnerPanel->SetMinSize(spinnerPicture.GetSize() + wxSize(10, 10));
    m_spinner = new NMProgressIndicator(spinnerPanel, spinnerPicture, wxPoint(5, 5));
    m_spinner->Hide();
    column->Add(spinnerPanel, 0, wxALIGN_CENTER);
    // Offered once a run has ended with a message; the window can always be left by Escape.
    m_close = new wxButton(m_panel, wxID_CLOSE, text("Close"));
    m_close->Hide();
    m_close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { closeOwn(); });
    column->Add(m_close, 0, wxALIGN_CENTER | wxALL, 5);
    column->AddSpacer(15);
    m_panel->SetSizer(column);
    Bind(wxEVT_CHAR_HOOK, &NSHLockWindow::onKey, this);
    m_serviceTimer = owner->makeAnswerTimer();
    Centre(wxBOTH);
}

NSHLockWindow::~NSHLockWindow()
{
    Unbind(NSH_EVT_DIALOG_FORCE, &NSHLockWindow::onForceUnmount, this, kDialogForceId);
    Unbind(NSH_EVT_DIALOG_RETRY, &NSHLockWindow::onRetryUnmount, this, kDialogRetryId);
    Unbind(NSH_EVT_DIALOG_CANCEL, &NSHLockWindow::onCancelUnmount, this, kDialogCancelId);
    m_errorUnmount->Destroy();
}

void NSHLockWindow::showForDevice(const std::string& deviceId)
{
    if (isUnderWay()) {
        // One drive at a time: another drive waits its turn, the same drive is not asked twice.
        waitTurn(deviceId);
        showTurns();
        Show();
        Raise();
        return;
    }
    m_told.clear();
    m_refused = false;
    setDeviceId(deviceId);
    startLock();
}

void NSHLockWindow::showTurns()
{
    m_drive->SetLabel(literalLabel(m_name));
    m_drive->Show(!m_name.empty());
    m_waiting->SetLabel(literalLabel(waitingLine()));
    m_waiting->InvalidateBestSize();
    m_waiting->Show(!m_turns.empty());
    fitPanel();
}

void NSHLockWindow::showMessage(const wxString& message, bool spinning)
{
    offerClose(!spinning);
    m_message->SetLabel(literalLabel(message));
    m_message->InvalidateBestSize();
    m_spinner->Show(spinning);
    if (spinning)
        m_spinner->start();
    else
        m_spinner->stop();
    fitPanel();
}

void NSHLockWindow::startLock()
{
    Show();
    Raise();
    // Brought up at the user's request: the keys come here, Escape among them.
    m_panel->SetFocusIgnoringChildren();
    NSHDevice* drive = device();
    if (drive)
        m_name = shownName(deviceId());
    showMessage(text("Unmounting volumes..."), true);
    showTurns();
    if (!drive) {
        m_running = true;
        deviceGone();
        return;
    }
    if (isWorking())
        return;
    keepDisk();
    m_running = true;
    uint64_t run = ++m_run;
    // A volume listing opens the volumes this dismount lets go: the dismount starts once none
    // runs, and none starts until the run is over.
    m_owner->holdVolumesThen([this, run] {
        if (run == m_run && m_running)
            dismount();
    });
}

void NSHLockWindow::dismount()
{
    if (!device()) {
        deviceGone();
        return;
    }
    int disk = m_diskNumber;
    uint64_t run = m_run;
    auto path = std::make_shared<std::string>();
    auto dismounted = std::make_shared<bool>(false);
    work(
        [disk, path, dismounted] {
            *path = diskPathOfNumber(disk);
            *dismounted = lockAndDismountDiskVolumes(disk, *path);
        },
        [this, run, path, dismounted] {
            m_diskPath = *path;
            dismountDone(run, *dismounted);
        });
}

void NSHLockWindow::dismountDone(uint64_t run, bool dismounted)
{
    // The run ended while its dismount ran (the drive went): the next one may start now.
    if (run != m_run || !m_running) {
        nextTurnWhenIdle();
        return;
    }
    if (!device()) {
        deviceGone();
        return;
    }
    if (dismounted) {
        sendLock();
        return;
    }
    // A volume is busy: the user decides, the window counting down to forcing.
    m_errorUnmount->showFailure(true);
}

void NSHLockWindow::sendLock()
{
    if (!device()) {
        deviceGone();
        return;
    }
    m_running = true;
    // No service took it: the drive stays unlocked and the next drive's turn comes.
    if (!sendToDrive(v::kLock, {})) {
        runEnded(kNotSentText);
        return;
    }
    logMessage("NSHLockWindow : the lock of %s was sent\n", deviceId().c_str());
}

void NSHLockWindow::performMessage(const DispatcherMessage& message)
{
    // The service's error answers (no such drive object, a request it does not take) are a lock
    // that was not made.
    bool refused = message.command() == v::kErrorWrongParams || message.command() == v::kErrorNoSuchObject;
    if (message.command() != v::resultName(v::kLock) && !refused) {
        logMessage("NSLockWindows received a wrong message from service (should not happen)");
        return;
    }
    if (!m_running)
        return;
    answerCame();
    bool locked = !refused && !message.arguments().empty() && parseInt32(message.arguments()[0]).value_or(0) == 1;
    // An error answer never reached the drive: that is no refusal of the drive.
    const char* why = refused ? kUnreachableDriveText : kLockRefusedText;
    rescanThen([this, locked, why] { lockAnswered(locked, why); });
}

void NSHLockWindow::stillWaiting()
{
    // The service may still be locking a slow drive: the lock is not reported failed while its
    // answer can come; the window says the drive is slow while the drive's lock state is asked.
    logMessage("NSHLockWindow : the lock has not been answered yet\n");
    showMessage(text(kLockNotAnsweredYetText), true);
}

void NSHLockWindow::lockStateAnswered(std::optional<bool> locked)
{
    if (!m_running)
        return;
    bool made = locked.value_or(false);
    rescanThen([this, made] { lockAnswered(made); });
}

void NSHLockWindow::noAnswer()
{
    if (m_running)
        runEnded(kLockNotAnsweredText);
}

void NSHLockWindow::requestLost(const char* why)
{
    if (m_running)
        runEnded(why);
}

std::vector<std::string> NSHLockWindow::unfinishedDrives() const
{
    std::vector<std::string> names;
    if (m_running || isWorking() || m_awaitingService)
        names.push_back(m_name);
    for (const Turn& turn : m_turns)
        names.push_back(turn.name);
    return names;
}

void NSHLockWindow::lockAnswered(bool locked, const char* refusal)
{
    // The drive went while the rescan ran: the window said so; the next drive's turn may come.
    if (!m_running) {
        nextTurnWhenIdle();
        return;
    }
    if (!locked)
        logMessage("Lock has failed");
    runEnded(locked ? nullptr : refusal);
}

void NSHLockWindow::runEnded(const char* outcome)
{
    m_running = false;
    forgetAnswer();
    bool others = !m_turns.empty() || !m_told.empty();
    bool told = outcome && *outcome;
    m_refused = m_refused || (told && std::string(outcome) == kLockRefusedText);
    // A drive not locked keeps its data reachable: the volumes its dismount let go are opened
    // (mounted) again by a fresh listing, once the hold is over.
    bool remount = outcome != nullptr;
    if (told && !others) {
        m_owner->releaseVolumes();
        m_owner->refreshVolumes();
        showMessage(m_refused ? text(outcome) + "\n" + text(kLockRefusedHint) : text(outcome), false);
        return;
    }
    if (told)
        // The drive's name and serial on a line of their own: the reason goes whole beneath.
        m_told.push_back(wxString::FromUTF8(m_name) + ":\n" + text(outcome));
    if (!m_turns.empty()) {
        nextTurnWhenIdle();
        return;
    }
    m_owner->releaseVolumes();
    if (remount)
        m_owner->refreshVolumes();
    if (m_told.empty()) {
        closeOwn();
        return;
    }
    // The last drive is through; the window stays to tell which drives were not locked.
    m_name.clear();
    wxString report;
    for (const wxString& line : m_told)
        report += (report.empty() ? "" : "\n") + line;
    if (m_refused)
        report += "\n" + text(kLockRefusedHint);
    logMessage("NSHLockWindow : the drives not locked are told: %s\n", escapedForLog(report.utf8_string()).c_str());
    showTurns();
    showMessage(report, false);
}

void NSHLockWindow::nextTurnWhenIdle()
{
    // A disk job of the ended run still runs: its end comes back here.
    if (m_running || isWorking() || m_awaitingService || m_turns.empty())
        return;
    Turn next = std::move(m_turns.front());
    m_turns.pop_front();
    setDeviceId(next.deviceId);
    m_name = next.name;
    // The service is away (seen gone, or no pipe of it stands): its next process takes this lock,
    // which waits for it a bounded time; past it the lock is sent all the same, and one that finds
    // no service ends at once.
    if (m_owner->isServiceLost() || !NSHDeviceArrayController::servicePipeIdentity()) {
        m_awaitingService = true;
        showTurns();
        showMessage(text(kWaitingForServiceText), true);
        if (m_serviceTimer)
            m_serviceTimer->start(kAnswerTimeout, [this] { serviceBack(); });
        return;
    }
    startLock();
}

void NSHLockWindow::serviceBack()
{
    if (!m_awaitingService)
        return;
    if (m_serviceTimer)
        m_serviceTimer->stop();
    m_awaitingService = false;
    startLock();
}

void NSHLockWindow::offerClose(bool offered)
{
    m_close->Show(offered);
    // A focus stays inside the window, so that Escape reaches it (and Return and Space reach
    // Close); a window the user is not in is not brought up for it.
    if (offered)
        focusUnprompted(*m_close);
    else if (IsActive())
        m_panel->SetFocusIgnoringChildren();
    else
        focusUnprompted(*m_panel);
}

void NSHLockWindow::onKey(wxKeyEvent& event)
{
    // Escape leaves the window as its close box does, whatever the run is doing.
    if (event.GetKeyCode() == WXK_ESCAPE) {
        closeOwn();
        return;
    }
    event.Skip();
}

void NSHLockWindow::deviceGone()
{
    m_errorUnmount->Hide();
    // Gone after its run was over: the window says so unless it tells of several drives or waits
    // for the service with the next one.
    if (!m_running) {
        if (m_told.empty() && !m_awaitingService)
            showMessage(text("The device is no longer connected."), false);
        return;
    }
    runEnded("The device is no longer connected.");
}

wxString NSHLockWindow::messageText() const
{
    return m_message->GetLabelText();
}

wxString NSHLockWindow::driveText() const
{
    return m_drive->IsShown() ? m_drive->GetLabelText() : wxString();
}

wxString NSHLockWindow::waitingText() const
{
    return m_waiting->IsShown() ? m_waiting->GetLabelText() : wxString();
}

bool NSHLockWindow::isSpinning() const
{
    return m_spinner->IsShown() && m_spinner->isRunning();
}

void NSHLockWindow::onForceUnmount(wxCommandEvent&)
{
    sendLock();
}

void NSHLockWindow::onRetryUnmount(wxCommandEvent&)
{
    startLock();
}

void NSHLockWindow::onCancelUnmount(wxCommandEvent&)
{
    // The user chose not to lock this drive: nothing to tell; the next drive's turn comes.
    runEnded("");
}
