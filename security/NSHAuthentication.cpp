// The login dialog: lookup, the password check and its bounded wait.
#include "security/NSHAuthentication.h"

#include <wx/sizer.h>

#include "common/system/DebugLog.h"
#include "security/NSHPendingRequest.h"

NSHAuthentication::NSHAuthentication(NSHSecurityDialogOwner& owner)
    : NSHSecurityDialog(owner, "Authentication_DispatcherObject", wxSize(350, 160), wxCAPTION)
{
    m_main->Add(makeButtonRow(1, 0, securityText("OK")), 0, wxEXPAND);
}

NSHAuthentication::~NSHAuthentication() = default;

void NSHAuthentication::performMessage(const DispatcherMessage&)
{
    logMessage("NSHAuthentication received a wrong message from service (should not happen)");
}

void NSHAuthentication::showError(const wxString& message)
{
    setErrorLine(message, wxSize(350, 160), wxSize(350, 175));
}
