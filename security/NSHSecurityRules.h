// The rules of the security-enabled page, apart from its window: which user details the logged-in
// user may change, which check stops a removal, when "New user..." is offered; and the logged-in
// user itself, tied to the drive it logged in on and wiped when that drive is left.
#pragma once

#include "devicemodel/NSHUser.h"

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int kMaxDriveUsers = 10;

// What the details of the selected user allow.
struct NSHDetailRights {
    bool adminBox = false;
    bool changePassword = false;
    bool nameField = false;
    bool operator==(const NSHDetailRights&) const = default;
};

// After a row is selected: an administrator may change everything, a user its own password and
// name, nobody logged in nothing.
NSHDetailRights detailRightsForSelection(const NSHUser* loggedIn, int32_t selectedNumber);
// What logging in enables (it disables nothing): the same rights, with no row selected meaning
// another user's row.
NSHDetailRights detailRightsForLogin(const NSHUser& loggedIn, std::optional<int32_t> selectedNumber);

// The first check that stops a removal, in the order they are made.
enum class NSHRemovalCheck {
    LastRowAdministrator, // the only row is an administrator
    OnlyAdministrator,    // the selected row is the drive's only administrator
    NeedsLogin,           // nobody is logged in: ask for a login first
    NotAdministrator,     // the logged-in user may not remove users
    Self,                 // the logged-in user's own row
    Confirm               // ask for confirmation, then send
};
NSHRemovalCheck removalCheck(int rowCount, bool selectedIsAdmin, int adminCount, const NSHUser* loggedIn,
                             int32_t selectedNumber);

// The logged-in user of the page: a copy of the drive user with the password, for the drive it
// logged in on only. Its password is wiped when it logs out, when another drive is selected, when
// its drive goes or locks, and with the object.
class NSHLoggedInUser {
public:
    ~NSHLoggedInUser();
    void logIn(const std::string& deviceId, const NSHUser& user);
    void logOut();
    // The user when it logged in on that drive; none for any other drive.
    const NSHUser* forDrive(const std::string& deviceId) const;
    const NSHUser* user() const { return m_user ? &*m_user : nullptr; }
    NSHUser* user() { return m_user ? &*m_user : nullptr; }
    const std::string& deviceId() const { return m_deviceId; }
    void setPassword(const std::string& password);
    // The drive of the page changed, went or locked; true when that logged the user out.
    bool driveSelected(const std::string& deviceId);
    bool driveLeft(const std::string& deviceId);

private:
    std::optional<NSHUser> m_user;
    std::string m_deviceId;
};
