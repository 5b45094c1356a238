// The login asked before a protected action of the security-enabled page: the login looked up
// among the selected drive's users, the password checked by the drive, and on success that user
// made the page's logged-in user for the drive and the page told by a queued event (type 12000,
// id 5999, integer 1; 0 after a wrong password). The check is bounded: without an answer the
// dialog is given back with an error line and a late answer is ignored.
#pragma once

#include "security/NSHSecurityDialog.h"

#include "devicemodel/NSHUser.h"

#include <memory>
#include <optional>

class NSHPendingRequest;

class NSHAuthentication final : public NSHSecurityDialog {
public:
    // Built hidden; the page shows it modally.
    explicit NSHAuthentication(NSHSecurityDialogOwner& owner);
    ~NSHAuthentication() override;

    // The answer of its request, at that request's own reply-to object.
    bool takeAnswer(const DispatcherMessage& message) override;
    // The error line; an empty text removes it.
    void showError(const wxString& message);

    wxTextCtrl* getLoginField() const { return m_login; }
    wxTextCtrl* getPasswordField() const { return m_password; }
    wxButton* getOkButton() const { return m_action; }

private:
    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onEscape() override;
    void onPasswordText(wxCommandEvent& event);
    void setEntryEnabled(bool enabled);
    void timedOut();

    wxTextCtrl* m_login = nullptr;
    wxTextCtrl* m_password = nullptr;
    std::unique_ptr<NSHPendingRequest> m_pending;
    std::string m_deviceId; // the drive of the check in flight
    std::optional<NSHUser> m_matched; // the checked user, without its password
};
