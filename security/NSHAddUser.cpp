// The add-user dialog: local checks, the request and its answer.
#include "security/NSHAddUser.h"

#include <wx/sizer.h>

#include "common/system/DebugLog.h"
#include "security/NSHPendingRequest.h"

NSHAddUser::NSHAddUser(NSHSecurityDialogOwner& owner)
    : NSHSecurityDialog(owner, "AddUser_DispatcherObject", wxDefaultSize, wxCAPTION)
{
    m_main->Add(makeButtonRow(1, 0, securityText("Add user")), 0, wxEXPAND);
}

NSHAddUser::~NSHAddUser() = default;

void NSHAddUser::resetLayout()
{
    SetSize(plainSize());
    showError(wxEmptyString);
}

wxSize NSHAddUser::plainSize() const
{
    return wxSize(308, 220);
}

void NSHAddUser::performMessage(const DispatcherMessage&)
{
    logMessage("NSHAddUser received a wrong message from service (should not happen)");
}

void NSHAddUser::showError(const wxString& message)
{
    setErrorLine(message, plainSize(), plainSize());
}
