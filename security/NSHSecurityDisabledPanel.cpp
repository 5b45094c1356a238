// NSHSecurityDisabledPanel: the explanation, the warning and the button that starts enabling.
#include "security/NSHSecurityDisabledPanel.h"

#include "ui/NSHResources.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityPanelController.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace {

// Ties the button made in the constructor to the event table: both use this constant, so a click
// finds onEnableEncryption only while the two agree.
constexpr int kEnableButtonId = 0;

} // namespace

wxBEGIN_EVENT_TABLE(NSHSecurityDisabledPanel, NSHSecurityPanel)
    EVT_BUTTON(kEnableButtonId, NSHSecurityDisabledPanel::onEnableEncryption)
wxEND_EVENT_TABLE()

NSHSecurityDisabledPanel::NSHSecurityDisabledPanel(NSHSecurityPanelController* controller, wxWindowID id)
    : NSHSecurityPanel(controller, id), m_controller(controller)
{
    auto* sizer = new wxFlexGridSizer(0, 1, 0, 0);
    sizer->AddGrowableCol(0);
    sizer->AddGrowableRow(7);
    sizer->SetFlexibleDirection(wxBOTH);
    sizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

    auto* top = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* topSizer = new wxFlexGridSizer(1, 5, 0, 0);
    // Column 0 holds the icon and column 1 the fixed gap, so column 2, the description, gets the
    // spare width.
    topSizer->AddGrowableCol(2);
    topSizer->Add(new wxStaticBitmap(top, wxID_ANY, wxBitmap(loadPngResource("DIS-PANEL-ICON", "PNG"))), 1, wxALL, 5);
    topSizer->Add(10, 0, 1, wxEXPAND, 5);
    auto* description = new wxStaticText(
        top, wxID_ANY,
        _("Your Nemro storage device allows you to secure your data by encrypting it directly on the disk. You can "
          "then lock/unlock the device using a username and a password."));
    description->Wrap(350);
    topSizer->Add(description, 1, wxEXPAND | wxALL, 5);
    top->SetSizer(topSizer);
    top->Layout();
    topSizer->Fit(top);
    sizer->Add(top, 1, wxEXPAND | wxALL, 0);

    sizer->Add(0, 15, 1, wxEXPAND, 5);
    sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
               wxEXPAND | wxALL, 5);
    sizer->Add(0, 15, 1, wxEXPAND, 5);
    auto* question = new wxStaticText(this, wxID_ANY, _("Do you want to enable encryption on this disk?"));
    // The bold font is set before Wrap, which measures the text in the font the control has at
    // that moment.
    question->SetFont(boldFont10());
    question->Wrap(400);
    sizer->Add(question, 1, wxEXPAND | wxALL, 5);
    sizer->Add(0, 10, 1, wxEXPAND, 5);
    auto* warning = new wxStaticText(
        this, wxID_ANY,
        _("The process of enabling security requires reformatting the disk.  As a result, any data stored on the "
          "disk will be lost.  Be sure to back up any data before proceeding.  Nemro cannot be held responsible for "
          "data loss."));
    warning->Wrap(400);
    sizer->Add(warning, 1, wxEXPAND | wxALL, 5);
    sizer->Add(0, 15, 1, wxEXPAND, 5);
    m_enable = new wxButton(this, kEnableButtonId, _("Enable encryption..."));
    sizer->Add(m_enable, 1, wxALIGN_RIGHT | wxALL, 5);

    SetSizer(sizer);
    Layout();
}

// Sends nothing to the drive. The event reaches the enabled page's own onEnableEncryption, bound
// there to the same event type and id, and that page opens the first-administrator dialog.
// Changing either value here without the Bind there would leave the button without effect.
void NSHSecurityDisabledPanel::onEnableEncryption(wxCommandEvent&)
{
    // Queued on the enabled page, so the dialog opens after this click, also while that page is
    // hidden.
    postDialogEvent(m_controller->getEnabledPanel(), NSH_EVT_DIALOG_RETRY, kDialogRetryId);
}
