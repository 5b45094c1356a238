// NSHErrorUnmount: construction, event table, the three decisions and the countdown.
#include "security/NSHErrorUnmount.h"

#include "security/NSHDialogEvent.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

constexpr int kCancelId = 1;
constexpr int kRetryId = 2;
constexpr int kForceId = 3;
constexpr int kTimerId = 0;
constexpr int kWrapWidth = 230;

} // namespace

wxBEGIN_EVENT_TABLE(NSHErrorUnmount, wxFrame)
    EVT_CLOSE(NSHErrorUnmount::onClose)
    EVT_BUTTON(kCancelId, NSHErrorUnmount::onCancel)
    EVT_BUTTON(kRetryId, NSHErrorUnmount::onRetry)
    EVT_BUTTON(kForceId, NSHErrorUnmount::onForceUnmount)
    EVT_TIMER(kTimerId, NSHErrorUnmount::onTimer)
wxEND_EVENT_TABLE()

NSHErrorUnmount::NSHErrorUnmount(wxEvtHandler* owner)
    : wxFrame(nullptr, wxID_ANY, "Nemro Storage Hub", wxDefaultPosition, wxSize(350, 200), wxCAPTION),
      m_owner(owner), m_timer(this, kTimerId)
{
    auto* panel = new wxPanel(this, wxID_ANY);
    panel->SetBackgroundColour(wxColour(232, 232, 232));
    auto* column = new wxBoxSizer(wxVERTICAL);

    m_title = new wxStaticText(panel, wxID_ANY, _("Unmount failed"));
    m_title->SetFont(wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    m_title->Wrap(kWrapWidth);
    column->Add(m_title, 0, wxALL, 5);
    m_message = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    column->Add(m_message, 0, wxALL, 5);
    column->AddStretchSpacer(1);

    auto* buttons = new wxPanel(panel, wxID_ANY);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer(1);
    m_retry = new wxButton(buttons, kRetryId, _("Retry"));
    m_cancel = new wxButton(buttons, kCancelId, _("Cancel"));
    m_force = new wxButton(buttons, kForceId, _("Force unmount"));
    m_force->SetDefault();
    for (auto* button : {m_retry, m_cancel, m_force})
        row->Add(button, 0, wxALL, 5);
    buttons->SetSizer(row);
    column->Add(buttons, 0, wxEXPAND);

    panel->SetSizer(column);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizer(frameSizer);
    Layout();
    Centre();
}

NSHErrorUnmount::~NSHErrorUnmount()
{
    m_timer.Stop();
}

void NSHErrorUnmount::showFailure(bool force)
{
    m_timer.Stop();
    if (force) {
        m_secondsLeft = kCountdownSeconds;
        showCountdown();
        m_retry->Hide();
        m_timer.Start(1000);
    } else {
        m_message->SetLabel(_("Close all your opened files."));
        m_message->Wrap(kWrapWidth);
        m_retry->Show();
    }
    m_retry->GetParent()->Layout();
    Layout();
    Show();
    Raise();
}

void NSHErrorUnmount::showCountdown()
{
    m_message->SetLabel(wxString::Format(_("Will force unmount in %ds"), m_secondsLeft));
    m_message->Wrap(kWrapWidth);
}

wxString NSHErrorUnmount::messageText() const
{
    return m_message->GetLabel();
}

bool NSHErrorUnmount::isRetryShown() const
{
    return m_retry->IsShown();
}

void NSHErrorUnmount::decide(wxEventType type, int id)
{
    m_timer.Stop();
    postDialogEvent(m_owner, type, id);
    Hide();
}

void NSHErrorUnmount::onCancel(wxCommandEvent&)
{
    decide(NSH_EVT_DIALOG_CANCEL, kDialogCancelId);
}

void NSHErrorUnmount::onRetry(wxCommandEvent&)
{
    decide(NSH_EVT_DIALOG_RETRY, kDialogRetryId);
}

void NSHErrorUnmount::onForceUnmount(wxCommandEvent&)
{
    decide(NSH_EVT_DIALOG_FORCE, kDialogForceId);
}

void NSHErrorUnmount::onTimer(wxTimerEvent&)
{
    tick();
}

void NSHErrorUnmount::tick()
{
    if (!m_timer.IsRunning())
        return;
    --m_secondsLeft;
    if (m_secondsLeft <= 0) {
        decide(NSH_EVT_DIALOG_FORCE, kDialogForceId);
        return;
    }
    showCountdown();
}

void NSHErrorUnmount::onClose(wxCloseEvent&)
{
    // A close request decides nothing; a countdown does not go on behind a hidden window.
    m_timer.Stop();
    Hide();
}
