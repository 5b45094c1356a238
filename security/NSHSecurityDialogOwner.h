// What the security dialogs need of the security-enabled page that creates and opens them: the
// window they belong to (the authentication result is queued on it), the logged-in user of a
// drive (whose number and password authorize their requests), and the selected row of its list.
// The page implements it; the dialogs never see the page's own class.
#pragma once

#include "devicemodel/NSHUser.h"

#include <cstdint>
#include <optional>
#include <string>

class wxWindow;

class NSHSecurityDialogOwner {
public:
    virtual ~NSHSecurityDialogOwner() = default;
    // The parent of the dialogs; the authentication dialog queues its result event on it.
    virtual wxWindow* dialogOwnerWindow() = 0;
    // The logged-in user when it logged in on that drive; none for any other drive.
    virtual const NSHUser* getLoggedInUser(const std::string& deviceId) const = 0;
    // Makes the user (with its verified password) the logged-in user of that drive; the page keeps
    // its own copy. False, with nobody logged in, when the drive takes no login: it has gone, or
    // it is locked and must be unlocked first.
    virtual bool setLoggedInUser(const std::string& deviceId, const NSHUser& user) = 0;
    // The logged-in user of that drive has a new password.
    virtual void setLoggedInPassword(const std::string& deviceId, const std::string& password) = 0;
    // The user number of the row selected in the page's user list, or none.
    virtual std::optional<int32_t> selectedUserNumber() const = 0;
};
