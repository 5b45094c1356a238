// The reset dialog: the warning, an administrator found by exact login, then the disabling run on
// the drive the dialog was opened for.
#include "security/NSHReset.h"

#include "ui/NSHEntryRules.h"
#include "ui/NSHMain.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "security/NSHSecret.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

constexpr int kCancelId = 0;
constexpr int kResetId = 1;

} // namespace

NSHReset::NSHReset(NSHSecurityDialogOwner& owner)
    : NSHRunDialog(owner, "ReInitialize_DispatcherObject", wxSize(520, 300), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_run(*nshMain().getDispatcherRoot(), name(), *this)
{
    auto* warningRow = new wxBoxSizer(wxHORIZONTAL);
    warningRow->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(loadPngResource("WARNING", "PNG"))), 0,
                    wxALIGN_CENTER | wxALL, 5);
    auto* warningColumn = new wxBoxSizer(wxVERTICAL);
    auto* title = new wxStaticText(this, wxID_ANY, securityText("WARNING"));
    wxFont titleFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetPointSize(), wxFONTFAMILY_SWISS,
                     wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, true);
    title->SetFont(titleFont);
    // The desktop's colour, unless it is too light to read on the dialog's grey.
    wxColour desktop = wxSystemSettings::GetColour(wxSYS_COLOUR_DESKTOP);
    title->SetForegroundColour(desktop.IsOk() && desktop.GetLuminance() < 0.5 ? desktop : wxColour(180, 0, 0));
    warningColumn->Add(title, 0, wxALL, 5);
    auto* warning = new wxStaticText(
        this, wxID_ANY,
        securityText("Resetting the security involves reformatting the disk in non-secured mode. If you format the "
                     "disk, all encrypted data will be lost, as well as users and admin informations."));
    warning->Wrap(465);
    warningColumn->Add(warning, 0, wxALL, 5);
    warningRow->Add(warningColumn, 1, wxALL, 5);
    m_main->Add(warningRow, 0, wxALL, 5);

    auto* explanation = new wxStaticText(
        this, wxID_ANY,
        securityText("If you do want to go to non-secured device and are ready to lose the encrypted data present on "
                     "the device, please enter admin login and password."));
    explanation->Wrap(490);
    m_main->Add(explanation, 0, wxALL, 5);

    m_login = makeEntryField(this, wxID_ANY, false);
    m_password = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxTE_PASSWORD | wxTE_PROCESS_ENTER);
    applyEntryFieldLimit(m_password);
    m_password->SetMinSize(m_login->GetMinSize());
    m_fields = {m_login, m_password};
    auto* grid = new wxFlexGridSizer(2);
    for (auto [label, field] : {std::pair{"Admin login:", m_login}, std::pair{"Admin password:", m_password}}) {
        grid->Add(new wxStaticText(this, wxID_ANY, securityText(label)), 0,
                  wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
        grid->Add(field, 0, wxALL, 5);
    }
    m_main->Add(grid, 0, wxALL, 5);
    m_main->Add(new wxStaticText(this, wxID_ANY, securityText("Nemro cannot be held responsible for data loss.")), 0,
                wxALIGN_CENTER | wxALL, 5);
    m_main->Add(makeButtonRow(kCancelId, kResetId, securityText("Reset")), 0, wxEXPAND | wxALL, 5);

    m_cancel->Bind(wxEVT_BUTTON, &NSHReset::onCancel, this);
    m_action->Bind(wxEVT_BUTTON, &NSHReset::onReset, this);
    // The close box hides the dialog as Escape does, under Escape's rule.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        CallAfter([this] {
            if (escapeAllowed())
                onEscape();
        });
    });
    setSizeAtLeast(wxSize(520, 300));
    CentreOnParent();
}

NSHReset::~NSHReset() = default;

void NSHReset::onReset(wxCommandEvent&)
{
    if (m_run.isRunning())
        return;
    // The administrator is looked up on the drive the dialog was opened for, and the run goes to
    // it, whatever is selected now.
    NSHDevice* device = openedForDevice();
    if (!device) {
        showMessage(securityText("The device is no longer connected."));
        emptyField(m_password);
        return;
    }
    auto* drive = dynamic_cast<NSHK7Enterprise*>(device);
    bool found = false;
    std::optional<NSHUser> admin;
    if (drive) {
        for (const NSHUser& user : drive->getUsers()) {
            if (wxString::FromUTF8(user.getName()) != m_login->GetValue())
                continue;
            found = true;
            if (user.isAdmin()) {
                admin = user;
                break;
            }
            // The login field is emptied, so no later user matches.
            showMessage(securityText("Administrator authorization needed") + "\n");
            emptyField(m_login);
            emptyField(m_password);
        }
    }
    if (!found) {
        showMessage(securityText("Invalid identification") + "\n");
        emptyField(m_login);
        emptyField(m_password);
        return;
    }
    if (!admin)
        return;
    // A password the code page cannot hold is no password of the drive.
    std::optional<std::string> password = narrowForm(m_password->GetValue());
    if (!password) {
        emptyField(m_password);
        showMessage(securityText("The password you entered is false. Please try again."));
        return;
    }
    m_run.start(device, admin->getNumber(), *password);
    wipeSecret(*password);
}
