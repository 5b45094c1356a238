// Adding a user to an encrypted drive: login, password twice and the administrator flag, checked
// here, then "Command_AddUser" authorized by the page's logged-in user of that drive. One request
// at a time: "Add user" is disabled until the answer, which the dialog waits for within a bound.
#pragma once

#include "security/NSHSecurityDialog.h"

#include <memory>

class NSHPendingRequest;
class wxCheckBox;
class wxGauge;

class NSHAddUser final : public NSHSecurityDialog {
public:
    // Built hidden; the page calls resetLayout, then shows it modally.
    explicit NSHAddUser(NSHSecurityDialogOwner& owner);
    ~NSHAddUser() override;

    // The size for the next opening (14 pixels per character of the longest label, 220 high),
    // without an error line.
    void resetLayout();
    // The answer of its request, at that request's own reply-to object.
    bool takeAnswer(const DispatcherMessage& message) override;
    void showError(const wxString& message);

    wxTextCtrl* getLoginField() const { return m_login; }
    wxTextCtrl* getPasswordField() const { return m_password; }
    wxTextCtrl* getRepeatField() const { return m_repeat; }
    wxCheckBox* getAdminBox() const { return m_admin; }
    wxGauge* getStrengthGauge() const { return m_gauge; }
    wxButton* getAddButton() const { return m_action; }

private:
    void onAddUser(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onText(wxCommandEvent& event);
    void onEscape() override;
    void setEntryEnabled(bool enabled);
    void clearEntries();
    wxSize plainSize() const;

    wxStaticText* m_labels[3] = {};
    wxTextCtrl* m_login = nullptr;
    wxTextCtrl* m_password = nullptr;
    wxTextCtrl* m_repeat = nullptr;
    wxCheckBox* m_admin = nullptr;
    wxGauge* m_gauge = nullptr;
    std::unique_ptr<NSHPendingRequest> m_pending;
    std::string m_deviceId;
};
