// Changing the password of the user selected in the security-enabled page's list: the current
// password checked by the drive, then "Command_ChangeUserPassword" authorized by the page's
// logged-in user. The user is the one selected at the click for the whole request, whatever the
// list shows when the answers come; each answer is waited for within a bound.
#pragma once

#include "security/NSHSecurityDialog.h"

#include <memory>

class NSHPendingRequest;
class wxGauge;

class NSHChangePassword final : public NSHSecurityDialog {
public:
    // Built hidden; the page calls resetLayout, then shows it modally.
    explicit NSHChangePassword(NSHSecurityDialogOwner& owner);
    ~NSHChangePassword() override;

    void resetLayout();
    // The answer of its request, at that request's own reply-to object.
    bool takeAnswer(const DispatcherMessage& message) override;
    void showError(const wxString& message);

    wxTextCtrl* getCurrentField() const { return m_current; }
    wxTextCtrl* getNewField() const { return m_new; }
    wxTextCtrl* getConfirmField() const { return m_confirm; }
    wxGauge* getStrengthGauge() const { return m_gauge; }
    wxButton* getChangeButton() const { return m_action; }

private:
    void onChangePassword(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onText(wxCommandEvent& event);
    void onEscape() override;
    void setEntryEnabled(bool enabled);
    void requestEnded();
    void timedOut();
    wxSize plainSize() const;

    wxStaticText* m_labels[3] = {};
    wxTextCtrl* m_current = nullptr;
    wxTextCtrl* m_new = nullptr;
    wxTextCtrl* m_confirm = nullptr;
    wxGauge* m_gauge = nullptr;
    std::unique_ptr<NSHPendingRequest> m_pending;
    std::string m_deviceId;
    std::string m_awaited; // the answer the request in flight waits for
};
