// The enabled page's rules and its logged-in user.
#include "security/NSHSecurityRules.h"

NSHDetailRights detailRightsForSelection(const NSHUser* loggedIn, int32_t selectedNumber)
{
    NSHDetailRights rights;
    if (!loggedIn)
        return rights;
    rights.adminBox = loggedIn->isAdmin();
    rights.changePassword = rights.nameField = loggedIn->isAdmin() || loggedIn->getNumber() == selectedNumber;
    return rights;
}

NSHDetailRights detailRightsForLogin(const NSHUser& loggedIn, std::optional<int32_t> selectedNumber)
{
    // No user has a negative number: without a selected row only an administrator gains rights.
    return detailRightsForSelection(&loggedIn, selectedNumber.value_or(-1));
}

NSHRemovalCheck removalCheck(int rowCount, bool selectedIsAdmin, int adminCount, const NSHUser* loggedIn,
                             int32_t selectedNumber)
{
    if (rowCount == 1 && selectedIsAdmin)
        return NSHRemovalCheck::LastRowAdministrator;
    if (selectedIsAdmin && adminCount == 1)
        return NSHRemovalCheck::OnlyAdministrator;
    if (!loggedIn)
        return NSHRemovalCheck::NeedsLogin;
    if (!loggedIn->isAdmin())
        return NSHRemovalCheck::NotAdministrator;
    if (loggedIn->getNumber() == selectedNumber)
        return NSHRemovalCheck::Self;
    return NSHRemovalCheck::Confirm;
}

NSHLoggedInUser::~NSHLoggedInUser()
{
    logOut();
}

void NSHLoggedInUser::logIn(const std::string& deviceId, const NSHUser& user)
{
    logOut();
    m_user = user;
    m_deviceId = deviceId;
}

void NSHLoggedInUser::logOut()
{
    if (m_user) {
        m_user->wipePassword();
        m_user.reset();
    }
    m_deviceId.clear();
}

const NSHUser* NSHLoggedInUser::forDrive(const std::string& deviceId) const
{
    return m_user && deviceId == m_deviceId ? &*m_user : nullptr;
}

void NSHLoggedInUser::setPassword(const std::string& password)
{
    if (m_user)
        m_user->setPassword(password);
}

bool NSHLoggedInUser::driveSelected(const std::string& deviceId)
{
    if (!m_user || deviceId == m_deviceId)
        return false;
    logOut();
    return true;
}

bool NSHLoggedInUser::driveLeft(const std::string& deviceId)
{
    if (!m_user || deviceId != m_deviceId)
        return false;
    logOut();
    return true;
}
