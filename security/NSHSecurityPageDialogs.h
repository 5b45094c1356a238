// The security dialogs the security-enabled page opens: the interface by which the page opens and
// closes them, and the program's own five, which the page owns. Tests give the page their own.
#pragma once

#include <memory>
#include <string>

class NSHAddUser;
class NSHAuthentication;
class NSHChangePassword;
class NSHFirstAdmin;
class NSHReset;
class NSHRunDialog;
class NSHSecurityDialogOwner;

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
    // No drive is selected any more: hides the first-administrator, add-user, authentication and
    // change-password dialogs, ending a modal run; the reset dialog stays while its drive is
    // there, and closes, as on unplug, once that drive has gone.
    virtual void hide() = 0;
    // The drive went away (unplugged, or not there any more when the program registered with the
    // service again): a run on it ends, nothing more is sent or formatted, and a dialog opened
    // for it closes.
    virtual void driveGone(const std::string& deviceId) { (void)deviceId; }
    // The program registered with a new service process: the first-administrator and the reset
    // dialog, opened for a drive as the earlier service knew it and not running, close as on
    // unplug; a run under way keeps to its own wait for its answer.
    virtual void registeredAgain() {}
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
    void registeredAgain() override;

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
