// NSHSecurityUserDetails: the layout of the users list and the user details, and how they show
// the page's decisions.
#include "security/NSHSecurityUserDetails.h"

#include "ui/NSHEntryRules.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "controls/NMOwnedField.h"
#include "controls/NMProgressIndicator.h"
#include "controls/NMUserList.h"
#include "panels/NSHPanelContext.h"
#include "security/NSHSecurityRules.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

// Used by showLoggedIn() for the text of "Modify"; logged out, the button goes back to black.
const wxColour kLoggedInColour(35, 89, 154);

// A panel of the layout: its sizer set, laid out and fitted.
void finish(wxPanel* panel, wxSizer* sizer)
{
    // The panel owns the sizer from here on. Layout and Fit measure what the sizer holds at this
    // moment, so every child has to be added before finish() is called.
    panel->SetSizer(sizer);
    panel->Layout();
    sizer->Fit(panel);
}

// Cells are filled row by row from the left with no gaps between them, so the order of the Add
// calls decides where each item lands. Extra room goes to the rows and columns the caller marks
// growable.
wxFlexGridSizer* grid(int rows, int columns)
{
    auto* sizer = new wxFlexGridSizer(rows, columns, 0, 0);
    sizer->SetFlexibleDirection(wxBOTH);
    sizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    return sizer;
}

wxPanel* innerPanel(wxWindow* parent)
{
    return new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
}

// The font is set here because wxStaticText would otherwise keep the font of its parent.
wxStaticText* boldLabel(wxWindow* parent, const wxString& text)
{
    auto* label = new wxStaticText(parent, wxID_ANY, text);
    label->SetFont(boldFont10());
    return label;
}

// In a grid a spacer takes a whole cell, even at size 0 by 0. Leaving one out would move each
// later item one cell forward.
void spacer(wxSizer* sizer, int width, int height)
{
    sizer->Add(width, height, 1, wxEXPAND, 5);
}

} // namespace

// The tree is built from the inside out: each inner panel is filled and finished before it joins
// its parent's sizer, so its fitted size is known there. The outer grid has the users, a 10 pixel
// gap and the details; column 2 alone grows, so a wider page gives its extra width to the details.
NSHSecurityUserDetails::NSHSecurityUserDetails(wxWindow* page) : wxPanel(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL)
{
    // Users on the left, the selected user's details on the right.
    auto* upperSizer = grid(1, 3);
    upperSizer->AddGrowableCol(2);
    upperSizer->AddGrowableRow(0);

    wxPanel* users = innerPanel(this);
    auto* usersSizer = grid(2, 1);
    usersSizer->AddGrowableCol(0);
    usersSizer->AddGrowableRow(1);
    usersSizer->Add(boldLabel(users, _("Users:")), 0, wxALL, 5);
    wxPanel* listPanel = innerPanel(users);
    // Six cells: indent and list, indent and a 5 pixel gap, indent and "New user...". The left
    // column is the 15 pixel indent under the heading.
    auto* listSizer = grid(3, 2);
    listSizer->AddGrowableCol(1);
    spacer(listSizer, 15, 0);
    m_userList = new NMUserList(listPanel, wxID_ANY, wxDefaultPosition, wxSize(150, 183));
    m_userList->setLook(loadPngResource("USER-ADMIN", "PNG"), loadPngResource("USER-RW", "PNG"), boldFont10());
    listSizer->Add(m_userList, 0, wxEXPAND | wxALL, 0);
    spacer(listSizer, 15, 0);
    spacer(listSizer, 0, 5);
    spacer(listSizer, 15, 0);
    m_newUser = new wxButton(listPanel, kNewUserButtonId, _("New user..."));
    listSizer->Add(m_newUser, 0, wxALL, 0);
    finish(listPanel, listSizer);
    usersSizer->Add(listPanel, 1, wxEXPAND | wxALL, 0);
    finish(users, usersSizer);
    upperSizer->Add(users, 1, wxEXPAND | wxALL, 0);
    spacer(upperSizer, 10, 0);

    wxPanel* details = innerPanel(this);
    auto* detailsSizer = grid(2, 1);
    detailsSizer->AddGrowableCol(0);
    detailsSizer->AddGrowableRow(1);
    detailsSizer->Add(boldLabel(details, _("User Details:")), 0, wxALL, 5);
    wxPanel* detailsInner = innerPanel(details);
    // Eight cells, the left column being the indent: top gap, fields, an empty row, buttons. Row 2
    // is the empty one and the one that grows, so it pushes "Remove" and "Modify" to the bottom.
    auto* innerSizer = grid(4, 2);
    innerSizer->AddGrowableCol(1);
    innerSizer->AddGrowableRow(2);
    spacer(innerSizer, 15, 0);
    spacer(innerSizer, 0, 15);
    spacer(innerSizer, 15, 0);

    const wxBitmap progress(loadPngResource("PROGRESS-16", "PNG"));
    // A small panel that keeps the spinner's room whether or not it is shown.
    auto indicatorPanel = [&](wxWindow* parent, NMProgressIndicator*& indicator) {
        wxPanel* panel = innerPanel(parent);
        auto* box = new wxBoxSizer(wxVERTICAL);
        // A sizer leaves hidden windows out of its size. Without this minimum the panel would lose
        // the bitmap's width and height whenever stopIndicator() hides the spinner.
        box->SetMinSize(progress.GetWidth(), progress.GetHeight());
        indicator = new NMProgressIndicator(panel, progress, wxDefaultPosition);
        box->Add(indicator, 0, wxALL, 5);
        finish(panel, box);
        return panel;
    };

    wxPanel* fields = innerPanel(detailsInner);
    auto* fieldsSizer = new wxBoxSizer(wxVERTICAL);
    wxPanel* nameRow = innerPanel(fields);
    auto* nameSizer = new wxBoxSizer(wxHORIZONTAL);
    nameSizer->Add(new wxStaticText(nameRow, wxID_ANY, _("User name:")), 0, wxALL, 5);
    nameSizer->Add(5, 0, 0, 0, 5);
    // With wxTE_PROCESS_ENTER the field reports Enter as an event of its own, which travels up to
    // the page.
    m_name = new wxTextCtrl(nameRow, kNameFieldId, wxEmptyString, wxDefaultPosition, wxSize(150, 20), wxTE_PROCESS_ENTER);
    m_name->SetMaxLength(kEntryFieldLimit);
    // showUser() and nameOwner() dereference this pointer unchecked, so it is set here and kept
    // for the panel's life.
    m_nameOwner = std::make_unique<NMOwnedField>(m_name);
    applyEntryFieldLimit(m_name);
    nameSizer->Add(m_name, 0, wxALL, 0);
    nameSizer->Add(indicatorPanel(nameRow, m_nameIndicator), 0, wxALL, 5);
    finish(nameRow, nameSizer);
    fieldsSizer->Add(nameRow, 1, wxEXPAND | wxALL, 5);
    wxPanel* adminRow = innerPanel(fields);
    auto* adminSizer = new wxBoxSizer(wxHORIZONTAL);
    m_admin = new wxCheckBox(adminRow, kAdminBoxId, _("Allow this user to administer this disk."));
    adminSizer->Add(m_admin, 0, wxALL, 5);
    adminSizer->Add(indicatorPanel(adminRow, m_adminIndicator), 0, wxALL, 5);
    finish(adminRow, adminSizer);
    fieldsSizer->Add(adminRow, 1, wxEXPAND | wxALL, 5);
    m_changePassword = new wxButton(fields, kChangePasswordButtonId, _("Change password..."));
    fieldsSizer->Add(m_changePassword, 0, wxALL, 5);
    finish(fields, fieldsSizer);
    innerSizer->Add(fields, 1, wxEXPAND | wxALL, 0);

    spacer(innerSizer, 15, 0);
    spacer(innerSizer, 0, 0);
    spacer(innerSizer, 15, 0);
    wxPanel* buttons = innerPanel(detailsInner);
    auto* buttonsSizer = new wxBoxSizer(wxHORIZONTAL);
    m_remove = new wxButton(buttons, kRemoveButtonId, _("Remove"));
    buttonsSizer->Add(m_remove, 0, wxALL, 0);
    buttonsSizer->Add(10, 0, 0, 0, 5);
    m_modify = new wxButton(buttons, kModifyButtonId, _("Modify"));
    buttonsSizer->Add(m_modify, 0, wxALL, 0);
    finish(buttons, buttonsSizer);
    innerSizer->Add(buttons, 1, wxEXPAND | wxALL, 0);
    finish(detailsInner, innerSizer);
    detailsSizer->Add(detailsInner, 1, wxEXPAND | wxALL, 0);
    finish(details, detailsSizer);
    upperSizer->Add(details, 1, wxEXPAND | wxALL, 0);
    finish(this, upperSizer);
}

// Defined here because the unique_ptr needs the full NMOwnedField type, which the header only
// declares. Members go before the wxPanel base, so the owner is destroyed while its text control,
// a child window, still exists.
NSHSecurityUserDetails::~NSHSecurityUserDetails() = default;

void NSHSecurityUserDetails::fillUsers(NSHDevice* device)
{
    // The cast gives null for a null device as well as for another kind of drive; in both cases
    // the list stays as it is. Rows are only added here, and the list is not emptied first.
    auto* k7 = dynamic_cast<NSHK7Enterprise*>(device);
    if (!k7)
        return;
    // The rows carry no user record: the proxy replaces its users at every answer, so the page
    // reads a user by number when it needs one.
    for (const NSHUser& user : k7->getUsers())
        m_userList->addUser(user.getNumber(), panelText(user.getName()), user.isAdmin());
}

void NSHSecurityUserDetails::showUser(const std::string& deviceId, const NMUserListItem& row)
{
    // The key is the drive and the user number together, so user 1 of one drive is not taken for
    // user 1 of another.
    m_nameOwner->show({deviceId, row.getUserNumber()}, row.getName());
    m_admin->SetValue(row.isAdmin());
}

// Searches by the user number stored in the row, not by position; the first match is returned.
NMUserListItem* NSHSecurityUserDetails::rowOf(int32_t number) const
{
    for (int i = 0; i < m_userList->getCount(); ++i)
        if (m_userList->getItemAt(i)->getUserNumber() == number)
            return m_userList->getItemAt(i);
    return nullptr;
}

// Each control is enabled when its right is granted. A denied right disables the control only with
// disableOthers; otherwise its state is left alone. With nameField false and disableOthers false,
// a name field enabled earlier stays enabled.
void NSHSecurityUserDetails::applyRights(const NSHDetailRights& rights, bool disableOthers)
{
    if (rights.adminBox || disableOthers)
        m_admin->Enable(rights.adminBox);
    if (rights.changePassword || disableOthers)
        m_changePassword->Enable(rights.changePassword);
    if (rights.nameField || disableOthers)
        m_name->Enable(rights.nameField);
}

// Logging in changes only the look of "Modify"; the detail controls have to be enabled through
// applyRights(). Logging out disables them, so rights applied before that call are lost.
void NSHSecurityUserDetails::showLoggedIn(bool loggedIn)
{
    m_modify->SetForegroundColour(loggedIn ? kLoggedInColour : *wxBLACK);
    // GetFont returns a copy, so the changed weight shows only after SetFont.
    wxFont font = m_modify->GetFont();
    font.SetWeight(loggedIn ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
    m_modify->SetFont(font);
    if (loggedIn)
        return;
    m_changePassword->Disable();
    m_name->Disable();
    m_admin->Disable();
}

void NSHSecurityUserDetails::startIndicator(NMProgressIndicator* indicator)
{
    indicator->start();
    indicator->Show();
}

// The opposite of startIndicator(): the animation is stopped before the spinner is hidden.
void NSHSecurityUserDetails::stopIndicator(NMProgressIndicator* indicator)
{
    indicator->stop();
    indicator->Hide();
}
