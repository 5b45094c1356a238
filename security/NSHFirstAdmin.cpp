// The first-administrator dialog.
#include "security/NSHFirstAdmin.h"

#include <wx/sizer.h>

#include "app/NSHMain.h"
#include "security/NSHSecurityDialogOwner.h"

NSHFirstAdmin::NSHFirstAdmin(NSHSecurityDialogOwner& owner)
    : NSHRunDialog(owner, "AddFirstUser_DispatcherObject", wxSize(420, 240), wxCAPTION),
      m_run(*nshMain().getDispatcherRoot(), name(), *this)
{
    m_main->Add(makeButtonRow(1, 0, securityText("Format")), 0, wxEXPAND);
}

NSHFirstAdmin::~NSHFirstAdmin() = default;

wxSize NSHFirstAdmin::plainSize() const
{
    return wxSize(420, 240);
}

wxSize NSHFirstAdmin::messageSize() const
{
    return wxSize(420, 255);
}

void NSHFirstAdmin::firstAdminAdded(const std::string& deviceId, const NSHUser& admin)
{
    m_owner.setLoggedInUser(deviceId, admin);
}
