// The reset dialog.
#include "security/NSHReset.h"

#include <wx/sizer.h>

#include "app/NSHMain.h"

NSHReset::NSHReset(NSHSecurityDialogOwner& owner)
    : NSHRunDialog(owner, "ReInitialize_DispatcherObject", wxSize(520, 300), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_run(*nshMain().getDispatcherRoot(), name(), *this)
{
    m_main->Add(makeButtonRow(0, 1, securityText("Reset")), 0, wxEXPAND);
}

NSHReset::~NSHReset() = default;
