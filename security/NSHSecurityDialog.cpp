// The security dialogs' shared frame: bus object, drive lookup, error line and button row.
#include "security/NSHSecurityDialog.h"

#include "ui/NSHMain.h"
#include "ui/NSHResources.h"
#include "ui/NSHWxTimer.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHMainViewController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "controls/NMProgressIndicator.h"
#include "ui/NSHEntryRules.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHSecurityDialogOwner.h"
#include "security/NSHSecurityRules.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace {

const wxColour kBackground(232, 232, 232);
constexpr int kErrorIndent = 150;

} // namespace

wxString securityText(const char* english)
{
    return wxString::FromUTF8(translateText(english));
}

NSHSecurityDialog::NSHSecurityDialog(NSHSecurityDialogOwner& owner, const std::string& busName, const wxSize& size,
                                     long style)
    : wxDialog(owner.dialogOwnerWindow(), wxID_ANY, "Nemro Storage Hub", wxDefaultPosition, size, style),
      DispatcherObject(*nshMain().getDispatcherRoot(), busName), m_owner(owner), m_replies(root(), name())
{
    SetBackgroundColour(kBackground);
    // Escape is each dialog's own decision, never the toolkit's implicit cancel.
    SetEscapeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, &NSHSecurityDialog::onCharHook, this);
    Bind(wxEVT_SIZE, &NSHSecurityDialog::onSize, this);
    m_main = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_main);
}

NSHSecurityDialog::~NSHSecurityDialog() = default;

bool NSHSecurityDialog::Show(bool show)
{
    if (show && !IsShown())
        m_placement.centreOn(GetParent());
    return wxDialog::Show(show);
}

NSHDevice* NSHSecurityDialog::selectedDevice()
{
    NSHMainViewController* view = nshMain().getMainViewController();
    return view ? view->getSelectedDevice() : nullptr;
}

NSHDevice* NSHSecurityDialog::findDevice(const std::string& deviceId)
{
    NSHDeviceArrayController* devices = nshMain().getDeviceArrayController();
    return devices && !deviceId.empty() ? devices->findDevice(deviceId) : nullptr;
}

void NSHSecurityDialog::sendToDrive(const std::string& deviceId, const std::string& command,
                                    const std::vector<std::string>& arguments)
{
    const std::string replyTo = m_replies.open([this](const DispatcherMessage& message) { return takeAnswer(message); });
    root().sendToService(deviceId, replyTo, command, arguments);
}

void NSHSecurityDialog::giveUpAnswer(const std::string& deviceId)
{
    m_replies.close();
    readDriveStateAgain(findDevice(deviceId));
}

void NSHSecurityDialog::performMessage(const DispatcherMessage& message)
{
    logMessage("%s received a wrong message from service (should not happen) : %s\n", name().c_str(),
               message.command().c_str());
}

std::unique_ptr<NSHRepeatingTimer> NSHSecurityDialog::makeTimer() const
{
    if (m_timers)
        return m_timers();
    return std::make_unique<NSHWxTimer>();
}

wxSizer* NSHSecurityDialog::makeButtonRow(int cancelId, int actionId, const wxString& actionLabel)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer(1);
    wxBitmap picture(loadPngResource("PROGRESS-16", "PNG"));
    auto* place = new wxPanel(this);
    place->SetBackgroundColour(kBackground);
    auto* placeSizer = new wxBoxSizer(wxVERTICAL);
    m_spinner = new NMProgressIndicator(place, picture, wxDefaultPosition);
    m_spinner->Hide();
    placeSizer->Add(m_spinner, 0, wxALL, 5);
    placeSizer->SetMinSize(picture.IsOk() ? picture.GetSize() + wxSize(10, 10) : wxSize(26, 26));
    place->SetSizer(placeSizer);
    row->Add(place, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_cancel = new wxButton(this, cancelId, securityText("Cancel"));
    m_action = new wxButton(this, actionId, actionLabel);
    row->Add(m_cancel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    row->Add(m_action, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The buttons keep twice the gap to the dialog's right and bottom edges that they keep to
    // each other, as the dialogs' other controls do.
    row->AddSpacer(5);
    row->SetMinSize(wxSize(-1, m_action->GetBestSize().y + 20));
    SetDefaultItem(m_action);
    m_buttonRow = row;
    return row;
}

void NSHSecurityDialog::setErrorLine(const wxString& text, const wxSize& plain, const wxSize& withError)
{
    // The row is made once and then shown or hidden: a window destroyed inside a key or button
    // handler of its dialog would upset the toolkit's dispatch of that very event.
    if (text.empty()) {
        if (!isErrorShown())
            return;
        m_error->SetLabel(wxEmptyString);
        m_errorRow->Hide();
        if (plain.IsFullySpecified())
            setSizeAtLeast(plain);
        Layout();
        Refresh();
        return;
    }
    if (isErrorShown()) {
        m_error->SetLabel(text);
        m_errorRow->Layout();
        Layout();
        return;
    }
    if (!m_errorRow) {
        m_errorRow = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
        m_errorRow->SetBackgroundColour(GetBackgroundColour());
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        line->AddSpacer(kErrorIndent);
        m_error = new wxStaticText(m_errorRow, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
        if (m_lineColour.IsOk())
            m_error->SetForegroundColour(m_lineColour);
        line->Add(m_error, 0, wxRIGHT, 5);
        m_errorRow->SetSizer(line);
        // Just above the button row.
        size_t index = 0;
        for (; index < m_main->GetItemCount(); ++index)
            if (m_main->GetItem(index)->GetSizer() == m_buttonRow)
                break;
        m_main->Insert(index, m_errorRow, 0, wxEXPAND);
    }
    m_error->SetLabel(text);
    m_errorRow->Show();
    m_errorRow->Layout();
    if (withError.IsFullySpecified())
        setSizeAtLeast(withError);
    Layout();
    Refresh();
    focusForRetry();
}

void NSHSecurityDialog::focusForRetry()
{
    if (m_focusPending)
        return;
    m_focusPending = true;
    CallAfter([this] {
        m_focusPending = false;
        applyRetryFocus();
    });
}

void NSHSecurityDialog::applyRetryFocus()
{
    if (!IsShown())
        return;
    std::vector<wxTextCtrl*> fields;
    for (wxWindow* child : GetChildren())
        if (auto* field = dynamic_cast<wxTextCtrl*>(child); field && field->IsShown() && field->IsEnabled())
            fields.push_back(field);
    auto empty = std::find_if(fields.begin(), fields.end(), [](wxTextCtrl* field) { return field->IsEmpty(); });
    wxWindow* focus = nullptr;
    if (empty != fields.end())
        focus = *empty;
    else if (m_action && m_action->IsEnabled())
        focus = m_action;
    else if (!fields.empty())
        focus = fields.front();
    else if (m_cancel && m_cancel->IsEnabled())
        focus = m_cancel;
    if (focus && wxWindow::FindFocus() != focus)
        focus->SetFocus();
}

bool NSHSecurityDialog::isErrorShown() const
{
    return m_errorRow && m_errorRow->IsShown();
}

wxString NSHSecurityDialog::errorText() const
{
    return isErrorShown() ? m_error->GetLabel() : wxString();
}

bool NSHSecurityDialog::isBusy() const
{
    return m_spinner && m_spinner->IsShown();
}

void NSHSecurityDialog::startSpinner()
{
    m_spinner->Show();
    m_spinner->start();
    m_spinner->GetParent()->Layout();
}

void NSHSecurityDialog::stopSpinner()
{
    m_spinner->stop();
    m_spinner->Hide();
}

void NSHSecurityDialog::closeDialog()
{
    if (IsModal())
        EndModal(wxID_CANCEL);
    Hide();
}

void NSHSecurityDialog::emptyField(wxTextCtrl* field)
{
    field->ChangeValue(wxEmptyString);
    if (m_strengthGauge && field == m_strengthPassword)
        m_strengthGauge->SetValue(0);
}

void NSHSecurityDialog::setStrengthGauge(wxGauge* gauge, wxTextCtrl* password)
{
    m_strengthGauge = gauge;
    m_strengthPassword = password;
}

wxTextCtrl* NSHSecurityDialog::makeEntryField(wxWindow* parent, int id, bool password)
{
    auto* field = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 password ? wxTE_PASSWORD : 0);
    applyEntryFieldLimit(field);
    field->SetMinSize(wxSize(110, -1));
    return field;
}

void NSHSecurityDialog::addFieldRow(const wxString& label, wxWindow* control, wxStaticText** labelOut)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* text = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    row->AddStretchSpacer(1);
    row->Add(text, 2, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    row->Add(control, 2, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    row->AddStretchSpacer(1);
    m_main->Add(row, 1, wxEXPAND);
    if (labelOut)
        *labelOut = text;
}

void NSHSecurityDialog::checkEntries(const std::vector<wxTextCtrl*>& fields)
{
    for (wxTextCtrl* field : fields) {
        if (hasForbiddenCharacter(field->GetValue())) {
            for (wxTextCtrl* each : fields)
                emptyField(each);
            return;
        }
    }
    if (!m_strengthGauge)
        return;
    m_strengthGauge->SetRange(kStrengthGaugeRange);
    m_strengthGauge->SetValue(strengthGaugeValue(m_strengthPassword->GetValue()));
}

void NSHSecurityDialog::setSizeAtLeast(const wxSize& size)
{
    wxSize needed = m_main->ComputeFittingWindowSize(this);
    SetSize(wxSize(std::max(size.x, needed.x), std::max(size.y, needed.y)));
}

void NSHSecurityDialog::onSize(wxSizeEvent& event)
{
    event.Skip();
    // A window manager may take its frame out of the size given before the first showing, which
    // leaves the contents less room than they need (a wrapped text loses its last line): the
    // dialog grows back, once the size event has been handled.
    if (!m_growPending && !fitsContents()) {
        m_growPending = true;
        CallAfter([this] {
            m_growPending = false;
            if (fitsContents())
                return;
            const wxSize need = m_main->ComputeFittingClientSize(this);
            const wxSize have = GetClientSize();
            SetClientSize(wxSize(std::max(have.x, need.x), std::max(have.y, need.y)));
            Layout();
        });
    }
}

bool NSHSecurityDialog::fitsContents() const
{
    const wxSize need = m_main->ComputeFittingClientSize(const_cast<NSHSecurityDialog*>(this));
    const wxSize have = GetClientSize();
    return have.x >= need.x && have.y >= need.y;
}

wxString NSHSecurityDialog::noAnswerText()
{
    return securityText(kNoAnswerText);
}

wxString NSHSecurityDialog::lockedText()
{
    return securityText(kUnlockFirstText);
}

void NSHSecurityDialog::pressActionButton()
{
    if (!m_action || !m_action->IsShown() || !m_action->IsEnabled())
        return;
    wxCommandEvent click(wxEVT_BUTTON, m_action->GetId());
    click.SetEventObject(m_action);
    m_action->GetEventHandler()->ProcessEvent(click);
}

void NSHSecurityDialog::onCharHook(wxKeyEvent& event)
{
    // Return in a field presses the default button when it is enabled, once the key's own
    // dispatch has ended (the button may hide the dialog); a disabled one takes no Return. On a
    // button, Return stays that button's own.
    const int key = event.GetKeyCode();
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers() &&
        dynamic_cast<wxTextCtrl*>(event.GetEventObject())) {
        if (m_action && m_action->IsEnabled())
            CallAfter([this] { pressActionButton(); });
        return;
    }
    if (event.GetKeyCode() == WXK_ESCAPE && escapeAllowed())
        CallAfter([this] {
            if (escapeAllowed())
                onEscape();
        });
    event.Skip();
}
