// The security page of a drive whose encryption is enabled: the drive's users and the details of
// the selected one (NSHSecurityUserDetails), the lock status row with the lock button and
// reinitialisation (NSHSecurityLockStatus), and the security dialogs it opens
// (NSHSecurityPageDialogs). The page holds the handlers of those controls and the protected
// requests with their answers; it keeps the logged-in user, whose number and password authorise
// every change, for the drive it logged in on while that drive is selected and unlocked
// (NSHLoggedInUser). On a locked drive the actions that need a login say to unlock first.
#pragma once

#include "common/bus/DispatcherObject.h"
#include "security/NSHSecurityDialogOwner.h"
#include "security/NSHSecurityPageDialogs.h"
#include "security/NSHSecurityPanel.h"
#include "security/NSHSecurityRules.h"

#include <memory>
#include <string>

class wxButton;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;
class NMProgressIndicator;
class NMUserList;
class NSHSecurityLockStatus;
class NSHSecurityPanelController;
class NSHSecurityUserDetails;

class NSHSecurityEnabledPanel : public NSHSecurityPanel, public DispatcherObject, public NSHSecurityDialogOwner {
public:
    NSHSecurityEnabledPanel(NSHSecurityPanelController* controller, wxWindowID id);
    ~NSHSecurityEnabledPanel() override;

    void clear() override;
    void update(NSHDevice* device) override;
    void hideDialogs() override;
    void updateLockStatus() override;
    void updateUserList() override;
    void performMessage(const DispatcherMessage& message) override;

    // For the dialogs. The logged-in user belongs to one drive: the selected one, or the drive
    // given (the first administrator's, whose run may outlast the selection). Null logs out. The
    // page keeps its own copy; its password is the narrow form (the bytes the drive checks).
    // False, with nobody logged in, when the drive has gone or is locked.
    bool setLoggedInUser(const NSHUser* user, const std::string& deviceId = {});
    // The logged-in user when it logged in on the selected drive, and that drive is still there
    // and unlocked; null otherwise (a user kept for another drive is wiped first).
    NSHUser* getLoggedInUser();
    NMUserList* getUserList() const;

    // What the dialogs ask of their owner.
    wxWindow* dialogOwnerWindow() override { return this; }
    const NSHUser* getLoggedInUser(const std::string& deviceId) const override;
    bool setLoggedInUser(const std::string& deviceId, const NSHUser& user) override;
    void setLoggedInPassword(const std::string& deviceId, const std::string& password) override;
    std::optional<int32_t> selectedUserNumber() const override;

    // The drive goes, or the selection or a lock status changed: a logged-in user whose drive is
    // not the selected, present and unlocked one is logged out and its password wiped.
    void driveRemoved(const std::string& deviceId);
    void checkLoggedInDrive();

    // Tests replace the program's dialogs with their own.
    void setDialogs(std::unique_ptr<NSHSecurityDialogs> dialogs);
    NSHSecurityDialogs* getDialogs() const { return m_dialogs.get(); }

    // The handlers, public for the tests that drive them as the toolkit does.
    void onModify(wxCommandEvent& event);
    void onNewUser(wxCommandEvent& event);
    void onLockUnlock(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onChangePassword(wxCommandEvent& event);
    void onReinitialize(wxCommandEvent& event);
    void onUserSelected(wxCommandEvent& event);
    void onNameEntered(wxCommandEvent& event);
    void onAdminChanged(wxCommandEvent& event);
    void onAuthenticated(wxCommandEvent& event);
    void onEnableEncryption(wxCommandEvent& event);

    // Read-outs for the tests.
    wxButton* getNewUserButton() const;
    wxButton* getModifyButton() const;
    wxButton* getRemoveButton() const;
    wxButton* getChangePasswordButton() const;
    wxButton* getLockButton() const;
    wxButton* getReinitializeButton() const;
    wxTextCtrl* getNameField() const;
    wxCheckBox* getAdminBox() const;
    NMProgressIndicator* getNameIndicator() const;
    NMProgressIndicator* getAdminIndicator() const;
    NSHSecurityLockStatus* getLockStatus() const { return m_lockStatus; }
    wxString statusText() const;
    // "add user", "remove user" or empty.
    std::string pendingAction() const;

private:
    enum class Pending { None, AddUser, RemoveUser };

    void buildLayout();
    void showLockStatus(NSHDevice* device);
    void showLoggedOut();
    // The selected drive as the login rule sees it.
    std::optional<NSHLoginDrive> selectedLoginDrive() const;
    // The box that says the locked drive must be unlocked before anyone logs in.
    void showUnlockFirst();
    // True when a user is logged in; otherwise false, after telling to unlock a locked drive.
    bool loggedInOrTell();
    // The request to the selected drive, authorised by the logged-in user; false when there is
    // no such user or drive. The password's copies are wiped once the request is out.
    bool sendProtected(const std::string& command, std::vector<std::string> values);
    void showBox(const wxString& text, const wxString& caption, long style);

    NSHSecurityUserDetails* m_users = nullptr;
    NSHSecurityLockStatus* m_lockStatus = nullptr;
    std::unique_ptr<NSHSecurityDialogs> m_dialogs;
    NSHLoggedInUser m_loggedIn;
    Pending m_pending = Pending::None;

    wxDECLARE_EVENT_TABLE();
};
