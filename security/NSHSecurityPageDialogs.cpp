// NSHSecurityPageDialogs: the five dialogs of the security-enabled page, made, opened, hidden and
// told of a drive that went.
#include "security/NSHSecurityPageDialogs.h"

#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHChangePassword.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"

#include <initializer_list>

NSHSecurityPageDialogs::NSHSecurityPageDialogs(NSHSecurityDialogOwner& page)
    : m_firstAdmin(new NSHFirstAdmin(page)), m_addUser(new NSHAddUser(page)),
      m_authentication(new NSHAuthentication(page)), m_changePassword(new NSHChangePassword(page)),
      m_reset(new NSHReset(page))
{
}

// Deleted before the page's window goes, so the page's own destruction finds them gone.
NSHSecurityPageDialogs::~NSHSecurityPageDialogs()
{
    for (wxDialog* dialog : std::initializer_list<wxDialog*>{m_reset, m_changePassword, m_authentication, m_addUser,
                                                           m_firstAdmin}) {
        if (dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
        delete dialog;
    }
}

void NSHSecurityPageDialogs::showAuthentication()
{
    m_authentication->ShowModal();
}

void NSHSecurityPageDialogs::showAddUser()
{
    m_addUser->resetLayout();
    m_addUser->ShowModal();
}

void NSHSecurityPageDialogs::showChangePassword()
{
    m_changePassword->resetLayout();
    m_changePassword->ShowModal();
}

void NSHSecurityPageDialogs::showFirstAdmin()
{
    m_firstAdmin->showDialog();
}

void NSHSecurityPageDialogs::showReset()
{
    m_reset->showDialog();
}

void NSHSecurityPageDialogs::hide()
{
    for (wxDialog* dialog :
         std::initializer_list<wxDialog*>{m_firstAdmin, m_addUser, m_authentication, m_changePassword}) {
        if (dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
        dialog->Hide();
    }
    // The reset dialog belongs to the drive it was opened for: it stays while that drive is
    // there, and a drive that has gone, however the program learnt it, is gone for it too.
    m_reset->closeIfDriveGone();
}

void NSHSecurityPageDialogs::registeredAgain()
{
    m_firstAdmin->closeIfIdle();
    m_reset->closeIfIdle();
}

void NSHSecurityPageDialogs::driveGone(const std::string& deviceId)
{
    for (NSHSecurityDialog* dialog : std::initializer_list<NSHSecurityDialog*>{m_firstAdmin, m_reset, m_authentication,
                                                                             m_addUser, m_changePassword})
        dialog->driveGone(deviceId);
}
