// The security dialogs' shared frame: bus object, drive lookup, error line and button row.
#include "security/NSHSecurityDialog.h"

#include "app/NSHMain.h"
#include "app/NSHResources.h"
#include "app/NSHWxTimer.h"
#include "app/model/NSHDevice.h"
#include "app/model/NSHDeviceArrayController.h"
#include "app/model/NSHMainViewController.h"
#include "app/model/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "controls/NMProgressIndicator.h"
#include "security/NSHSecurityDialogOwner.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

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
      DispatcherObject(*nshMain().getDispatcherRoot(), busName), m_owner(owner)
{
    SetBackgroundColour(kBackground);
    m_main = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_main);
}

NSHSecurityDialog::~NSHSecurityDialog() = default;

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
    root().sendToService(deviceId, name(), command, arguments);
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
    SetDefaultItem(m_action);
    m_buttonRow = row;
    return row;
}

void NSHSecurityDialog::setErrorLine(const wxString& text, const wxSize& plain, const wxSize& withError)
{
    if (text.empty()) {
        if (!m_errorRow)
            return;
        m_error->SetLabel(wxEmptyString);
        m_main->Detach(m_errorRow);
        m_errorRow->Destroy();
        m_errorRow = nullptr;
        m_error = nullptr;
        if (plain.IsFullySpecified())
            SetSize(plain);
        Layout();
        Refresh();
        return;
    }
    if (m_errorRow) {
        m_error->SetLabel(text);
        m_errorRow->Layout();
        Layout();
        return;
    }
    if (withError.IsFullySpecified())
        SetSize(withError);
    m_errorRow = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    m_errorRow->SetBackgroundColour(GetBackgroundColour());
    auto* line = new wxBoxSizer(wxHORIZONTAL);
    line->AddSpacer(kErrorIndent);
    m_error = new wxStaticText(m_errorRow, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    m_error->SetForegroundColour(wxColour(180, 0, 0));
    line->Add(m_error, 0, wxRIGHT, 5);
    m_errorRow->SetSizer(line);
    // Just above the button row.
    size_t index = 0;
    for (; index < m_main->GetItemCount(); ++index)
        if (m_main->GetItem(index)->GetSizer() == m_buttonRow)
            break;
    m_main->Insert(index, m_errorRow, 0, wxEXPAND);
    Layout();
    Refresh();
}

wxString NSHSecurityDialog::errorText() const
{
    return m_error ? m_error->GetLabel() : wxString();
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
}
