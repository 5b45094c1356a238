// The login: the user looked up by exact name, the unlock request, the answer after the rescan.
#include "statusitem/NSHUnlockWindow.h"

#include "ui/NSHEntryRules.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "devicemodel/NSHText.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "controls/NMLiteralLabel.h"
#include "controls/NMProgressIndicator.h"
#include "platform/system/SecretMemory.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHSecurityRules.h"

#include <wx/statbmp.h>

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace v = vocabulary;

namespace {

constexpr int kCancelId = 0;
constexpr int kOkId = 1;
const wxSize kFrameSize(400, 250);
const wxSize kFrameWithErrorSize(400, 265);

wxString text(const char* english)
{
    return wxString::FromUTF8(translateText(english));
}

} // namespace

NSHUnlockWindow::NSHUnlockWindow(NSHStatusItem* owner) : NSHDriveWindow(owner, "Unlock_DispatcherObject")
{
    auto* grid = new wxFlexGridSizer(1);
    grid->AddGrowableCol(0);
    grid->AddSpacer(15);
    grid->Add(new wxStaticText(m_panel, wxID_ANY, text("Please login, in order to unlock the device :")), 0,
              wxALIGN_CENTER | wxALL, 5);
    // The drive it is for, and the drives waiting their turn.
    m_drive = new wxStaticText(m_panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    m_drive->SetFont(m_drive->GetFont().Bold());
    m_drive->Hide();
    grid->Add(m_drive, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    m_turnsLine = new wxStaticText(m_panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    m_turnsLine->Hide();
    grid->Add(m_turnsLine, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    grid->Add(lockPicture(m_panel), 0, wxALIGN_CENTER | wxALL, 5);

    auto* fields = new wxPanel(m_panel);
    auto* fieldGrid = new wxFlexGridSizer(2);
    m_login = new wxTextCtrl(fields, wxID_ANY);
    m_password = new wxTextCtrl(fields, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    for (wxTextCtrl* field : {m_login, m_password}) {
        applyEntryFieldLimit(field);
        field->SetMinSize(wxSize(150, -1));
    }
    fieldGrid->Add(new wxStaticText(fields, wxID_ANY, text("Login:")), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    fieldGrid->Add(m_login, 0);
    fieldGrid->AddSpacer(5);
    fieldGrid->AddSpacer(5);
    fieldGrid->Add(new wxStaticText(fields, wxID_ANY, text("Password:")), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    fieldGrid->Add(m_password, 0);
    fields->SetSizer(fieldGrid);
    grid->Add(fields, 0, wxALIGN_CENTER);

    m_error = new wxStaticText(m_panel, wxID_ANY, wxEmptyString);
    m_error->SetForegroundColour(wxColour(180, 0, 0));
    m_error->Hide();
    grid->Add(m_error, 0, wxALIGN_CENTER | wxALL, 5);

    auto* bottom = new wxPanel(m_panel);
    auto* buttons = new wxFlexGridSizer(6);
    buttons->AddGrowableCol(0);
    buttons->AddStretchSpacer();
    m_spinner = new NMProgressIndicator(bottom, progressPicture("PROGRESS-16"), wxDefaultPosition);
    m_spinner->Hide();
    buttons->Add(m_spinner, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    buttons->AddSpacer(25);
    m_cancel = new wxButton(bottom, kCancelId, text("Cancel"));
    m_ok = new wxButton(bottom, kOkId, text("OK"));
    buttons->Add(m_cancel, 0, wxALL, 5);
    buttons->Add(m_ok, 0, wxALL, 5);
    buttons->AddSpacer(10);
    bottom->SetSizer(buttons);
    grid->Add(bottom, 0, wxEXPAND);
    grid->AddSpacer(10);
    m_panel->SetSizer(grid);
    m_grid = grid;
    SetDefaultItem(m_ok);

    m_ok->Bind(wxEVT_BUTTON, &NSHUnlockWindow::onOk, this);
    m_cancel->Bind(wxEVT_BUTTON, &NSHUnlockWindow::onCancel, this);
    Bind(wxEVT_CHAR_HOOK, &NSHUnlockWindow::onKey, this);
    Centre(wxBOTH);
}

bool NSHUnlockWindow::isServing() const
{
    // Shown for a drive that is still there, or with its answer or rescan still to come.
    return isUnderWay() || (IsShown() && !this->deviceId().empty() && !m_gone);
}

void NSHUnlockWindow::showForDevice(const std::string& deviceId)
{
    if (isServing() && deviceId != this->deviceId()) {
        // The window serves a drive, whether its login is being typed or its answer awaited:
        // another drive waits its turn and is named in the window.
        waitTurn(deviceId);
        showTurns();
        Show();
        Raise();
        return;
    }
    if (isServing()) {
        Raise();
        return;
    }
    serve(deviceId);
}

std::vector<std::string> NSHUnlockWindow::unfinishedDrives() const
{
    std::vector<std::string> names;
    if (isServing())
        names.push_back(m_name);
    for (const Turn& turn : m_turns)
        names.push_back(turn.name);
    return names;
}

void NSHUnlockWindow::showTurns()
{
    // Named once the window serves more than one drive; alone, it keeps its plain form.
    m_several = m_several || !m_turns.empty();
    m_drive->SetLabel(literalLabel(m_name));
    m_drive->Show(m_several);
    m_turnsLine->SetLabel(literalLabel(waitingLine()));
    m_turnsLine->InvalidateBestSize();
    m_turnsLine->Show(!m_turns.empty());
    fitPanel();
}

wxString NSHUnlockWindow::driveText() const
{
    return m_drive->IsShown() ? m_drive->GetLabelText() : wxString();
}

wxString NSHUnlockWindow::waitingText() const
{
    return m_turnsLine->IsShown() ? m_turnsLine->GetLabelText() : wxString();
}

void NSHUnlockWindow::nextTurnOrClose(const wxString& told)
{
    forgetAnswer();
    if (m_turns.empty()) {
        closeOwn();
        return;
    }
    Turn next = std::move(m_turns.front());
    m_turns.pop_front();
    serve(next.deviceId, next.name);
    if (!told.empty())
        showError(told);
}

void NSHUnlockWindow::serve(const std::string& deviceId, const std::string& name)
{
    setDeviceId(deviceId);
    NSHDevice* drive = device();
    m_name = drive ? shownName(deviceId) : name;
    showTurns();
    m_gone = false;
    m_waiting = false;
    m_unanswered = false;
    stopSpinner();
    // The previous drive's error line is not this drive's.
    showError(wxString());
    reset();
    Show();
    Raise();
    if (!device())
        deviceGone();
}

void NSHUnlockWindow::setEntryEnabled(bool enabled)
{
    for (wxWindow* control : std::initializer_list<wxWindow*>{m_login, m_password, m_ok, m_cancel})
        control->Enable(enabled);
}

void NSHUnlockWindow::reset()
{
    setEntryEnabled(true);
    m_login->SetFocus();
    m_login->Clear();
    m_password->Clear();
}

void NSHUnlockWindow::stopSpinner()
{
    m_spinner->stop();
    m_spinner->Hide();
}

void NSHUnlockWindow::showError(const wxString& message)
{
    if (message.empty()) {
        m_error->Hide();
        m_panel->Layout();
        SetSize(kFrameSize);
    } else {
        SetSize(kFrameWithErrorSize);
        m_error->SetLabel(literalLabel(message));
        m_error->Show();
        m_panel->Layout();
        Layout();
    }
    fitPanel();
}

void NSHUnlockWindow::login()
{
    auto* drive = dynamic_cast<NSHK7Enterprise*>(device());
    if (!drive) {
        deviceGone();
        return;
    }
    std::string name = m_login->GetValue().utf8_str().data();
    std::optional<NSHUser> found;
    for (const NSHUser& user : drive->getUsers()) {
        if (user.getName() == name) {
            found = user;
            break;
        }
    }
    if (!found) {
        reset();
        stopSpinner();
        showError(text("User not found"));
        return;
    }
    // The password reaches the drive in the system's code page; one it cannot hold is no
    // password of the drive.
    std::optional<std::string> password = narrowForm(m_password->GetValue());
    if (!password) {
        reset();
        showError(text("Wrong password"));
        return;
    }
    m_spinner->Show();
    m_spinner->start();
    m_panel->Layout();
    setEntryEnabled(false);
    // Every control is disabled while the answer is awaited: the panel keeps the focus, so that
    // Escape still reaches the window.
    m_panel->SetFocusIgnoringChildren();
    keepDisk();
    sendUnlock(found->getNumber(), *password);
    nsh::system::wipeSecret(*password);
}

void NSHUnlockWindow::sendUnlock(int32_t userNumber, const std::string& password)
{
    m_waiting = true;
    m_unanswered = false;
    auto arguments = makeDispatcherArguments(std::to_string(userNumber), password);
    bool sent = sendToDrive(v::kUnlock, arguments);
    for (std::string& argument : arguments)
        nsh::system::wipeSecret(argument);
    if (!sent)
        giveEntryBack(kNotSentText);
}

void NSHUnlockWindow::performMessage(const DispatcherMessage& message)
{
    // The service's error answers: the request never reached the drive.
    bool unreached = message.command() == v::kErrorWrongParams || message.command() == v::kErrorNoSuchObject;
    if (message.command() != v::resultName(v::kUnlock) && !unreached) {
        logMessage("NSUnlockWindows received a wrong message from service (should not happen)");
        return;
    }
    // A late answer is taken while the entry given back at the wait's end still serves the drive.
    if (!m_waiting && !m_unanswered)
        return;
    answerCame();
    m_waiting = true;
    bool unlocked = !unreached && !message.arguments().empty() && message.arguments()[0] == "1";
    const char* refusal = unreached ? kUnreachableDriveText : refusedPasswordText(message.arguments(), "Wrong password");
    rescanThen([this, unlocked, refusal] { unlockAnswered(unlocked, refusal); });
}

void NSHUnlockWindow::stillWaiting()
{
    // The user has the entry back meanwhile, told that the drive did not answer; the drive's lock
    // state, or the unlock's late answer, may still end it as unlocked.
    giveEntryBack(kNoAnswerText);
}

void NSHUnlockWindow::lockStateAnswered(std::optional<bool> locked)
{
    if (!m_waiting && !m_unanswered)
        return;
    if (locked == false) {
        // The unlock went through; its answer was lost or is late.
        m_waiting = true;
        rescanThen([this] { unlockAnswered(true, nullptr); });
        return;
    }
    if (m_waiting)
        giveEntryBack(kNoAnswerText);
}

void NSHUnlockWindow::noAnswer()
{
    if (m_waiting)
        giveEntryBack(kNoAnswerText);
}

void NSHUnlockWindow::requestLost(const char* why)
{
    if (m_waiting)
        giveEntryBack(why);
}

void NSHUnlockWindow::giveEntryBack(const char* why)
{
    m_waiting = false;
    if (!m_turns.empty() && !isWorking()) {
        nextTurnOrClose(wxString::FromUTF8(m_name) + ": " + text(why));
        return;
    }
    m_unanswered = true;
    reset();
    stopSpinner();
    showError(text(why));
}

void NSHUnlockWindow::lockStateChanged()
{
    // The drive turned unlocked while its unlock was awaited (its answer lost or late), or after
    // the wait gave the entry back: it is unlocked, whichever answer said so.
    NSHDevice* drive = device();
    if (!drive || drive->isLocked() || m_gone || isWorking() || !(isAwaitingAnswer() || m_unanswered))
        return;
    logMessage("NSHUnlockWindow : the drive is unlocked\n");
    m_waiting = false;
    m_unanswered = false;
    nextTurnOrClose();
}

void NSHUnlockWindow::unlockAnswered(bool unlocked, const char* refusal)
{
    m_waiting = false;
    forgetAnswer();
    if (m_gone) {
        // Gone while the rescan ran: the next drive's turn comes now, with the word why.
        if (!m_turns.empty())
            nextTurnOrClose(wxString::FromUTF8(m_name) + ": " + text("The device is no longer connected."));
        return;
    }
    if (unlocked) {
        nextTurnOrClose();
        return;
    }
    reset();
    stopSpinner();
    showError(text(refusal));
}

void NSHUnlockWindow::deviceGone()
{
    m_gone = true;
    m_waiting = false;
    forgetAnswer();
    if (!m_turns.empty() && !isWorking()) {
        nextTurnOrClose(wxString::FromUTF8(m_name) + ": " + text("The device is no longer connected."));
        return;
    }
    stopSpinner();
    m_login->Clear();
    m_password->Clear();
    setEntryEnabled(false);
    m_cancel->Enable();
    // The focused field is disabled now: Cancel takes the focus, so Escape and Return still work.
    m_cancel->SetFocus();
    showError(text("The device is no longer connected."));
}

wxString NSHUnlockWindow::errorText() const
{
    return m_error->GetLabelText();
}

bool NSHUnlockWindow::isErrorShown() const
{
    return m_error->IsShown();
}

bool NSHUnlockWindow::isSpinning() const
{
    return m_spinner->IsShown() && m_spinner->isRunning();
}

void NSHUnlockWindow::onOk(wxCommandEvent&)
{
    login();
}

void NSHUnlockWindow::onCancel(wxCommandEvent&)
{
    // This drive is not unlocked; a drive waiting its turn comes next.
    nextTurnOrClose();
}

void NSHUnlockWindow::onKey(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE) {
        // As Cancel when it is offered; while an answer is awaited, the window goes.
        if (m_cancel->IsEnabled())
            nextTurnOrClose();
        else
            closeOwn();
    }
    // Return in either field answers as OK does: a frame has no default button of its own.
    if ((event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) && m_ok->IsEnabled()) {
        wxCommandEvent click(wxEVT_BUTTON, m_ok->GetId());
        click.SetEventObject(m_ok);
        m_ok->GetEventHandler()->ProcessEvent(click);
        return;
    }
    event.Skip();
}
