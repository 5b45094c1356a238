// The security page of a drive whose encryption is enabled: the drive's users, the details of the
// selected one (name, administrator flag, password), the lock status with the lock button, and
// reinitialisation. It keeps the logged-in user, whose number and password authorise every change,
// for the drive it logged in on while that drive is selected and unlocked (NSHLoggedInUser), and
// opens the security dialogs. On a locked drive the actions that need a login say to unlock first.
#pragma once

#include "common/bus/DispatcherObject.h"
#include "security/NSHSecurityDialogOwner.h"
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
class NSHAddUser;
class NSHAuthentication;
class NSHChangePassword;
class NSHFirstAdmin;
class NSHReset;
class NSHSecurityPanelController;

// The dialogs the page opens: the program's security dialogs, owned by the page, or a test's own
// that records what the page opens without running a modal loop.
class NSHSecurityDialogs {
public:
    virtual ~NSHSecurityDialogs() = default;
    // Modal: each returns once the dialog has hidden itself.
    virtual void showAuthentication() = 0;
    virtual void showAddUser() = 0;
    virtual void showChangePassword() = 0;
    // Not modal.
    virtual void showFirstAdmin() = 0;
    virtual void showReset() = 0;
    // Hides the first-administrator, add-user, authentication and change-password dialogs, ending
    // a modal run; the reset dialog stays.
    virtual void hide() = 0;
    // The drive went away: a run on it ends, nothing more is sent or formatted.
    virtual void driveGone(const std::string& deviceId) { (void)deviceId; }
};

// The program's dialogs, made once with the page as their owner and destroyed with it.
class NSHSecurityPageDialogs : public NSHSecurityDialogs {
public:
    explicit NSHSecurityPageDialogs(NSHSecurityDialogOwner& page);
    ~NSHSecurityPageDialogs() override;

    void showAuthentication() override;
    void showAddUser() override;
    void showChangePassword() override;
    void showFirstAdmin() override;
    void showReset() override;
    void hide() override;
    void driveGone(const std::string& deviceId) override;

    NSHFirstAdmin* getFirstAdmin() const { return m_firstAdmin; }
    NSHAddUser* getAddUser() const { return m_addUser; }
    NSHAuthentication* getAuthentication() const { return m_authentication; }
    NSHChangePassword* getChangePassword() const { return m_changePassword; }
    NSHReset* getReset() const { return m_reset; }

private:
    NSHFirstAdmin* m_firstAdmin;
    NSHAddUser* m_addUser;
    NSHAuthentication* m_authentication;
    NSHChangePassword* m_changePassword;
    NSHReset* m_reset;
};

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
    NMUserList* getUserList() const { return m_userList; }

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
    wxButton* getNewUserButton() const { return m_newUser; }
    wxButton* getModifyButton() const { return m_modify; }
    wxButton* getRemoveButton() const { return m_remove; }
    wxButton* getChangePasswordButton() const { return m_changePassword; }
    wxButton* getLockButton() const { return m_lock; }
    wxButton* getReinitializeButton() const { return m_reinitialize; }
    wxTextCtrl* getNameField() const { return m_name; }
    wxCheckBox* getAdminBox() const { return m_admin; }
    NMProgressIndicator* getNameIndicator() const { return m_nameIndicator; }
    NMProgressIndicator* getAdminIndicator() const { return m_adminIndicator; }
    wxString statusText() const;
    // "add user", "remove user" or empty.
    std::string pendingAction() const;

private:
    enum class Pending { None, AddUser, RemoveUser };

    void buildLayout();
    void fillUsers(NSHDevice* device);
    void showLockStatus(NSHDevice* device);
    void showLoggedOut();
    // The selected drive as the login rule sees it.
    std::optional<NSHLoginDrive> selectedLoginDrive() const;
    // The box that says the locked drive must be unlocked before anyone logs in.
    void showUnlockFirst();
    // True when a user is logged in; otherwise false, after telling to unlock a locked drive.
    bool loggedInOrTell();
    void applyRights(const NSHDetailRights& rights, bool disableOthers);
    // The request to the selected drive, authorised by the logged-in user; false when there is
    // no such user or drive. The password's copies are wiped once the request is out.
    bool sendProtected(const std::string& command, std::vector<std::string> values);
    void showBox(const wxString& text, const wxString& caption, long style);
    void startIndicator(NMProgressIndicator* indicator);
    void stopIndicator(NMProgressIndicator* indicator);

    NMUserList* m_userList = nullptr;
    std::unique_ptr<NSHSecurityDialogs> m_dialogs;
    wxButton* m_newUser = nullptr;
    wxTextCtrl* m_name = nullptr;
    NMProgressIndicator* m_nameIndicator = nullptr;
    NMProgressIndicator* m_adminIndicator = nullptr;
    wxCheckBox* m_admin = nullptr;
    wxButton* m_changePassword = nullptr;
    wxButton* m_remove = nullptr;
    wxButton* m_modify = nullptr;
    wxButton* m_lock = nullptr;
    wxButton* m_reinitialize = nullptr;
    wxStaticText* m_status = nullptr;
    NSHLoggedInUser m_loggedIn;
    Pending m_pending = Pending::None;

    wxDECLARE_EVENT_TABLE();
};
