// The change-password dialog: the check, the change and their bounded waits.
#include "security/NSHChangePassword.h"

#include <wx/sizer.h>

#include "common/system/DebugLog.h"
#include "security/NSHPendingRequest.h"

NSHChangePassword::NSHChangePassword(NSHSecurityDialogOwner& owner)
    : NSHSecurityDialog(owner, "ChangePWD_DispatcherObject", wxSize(390, 210), wxCAPTION)
{
    m_main->Add(makeButtonRow(1, 0, securityText("Change password")), 0, wxEXPAND);
}

NSHChangePassword::~NSHChangePassword() = default;

void NSHChangePassword::resetLayout()
{
    SetSize(plainSize());
    showError(wxEmptyString);
}

wxSize NSHChangePassword::plainSize() const
{
    return wxSize(294, 220);
}

void NSHChangePassword::performMessage(const DispatcherMessage&)
{
    logMessage("NSHChangePassword received a wrong message from service (should not happen)");
}

void NSHChangePassword::showError(const wxString& message)
{
    setErrorLine(message, plainSize(), plainSize());
}
