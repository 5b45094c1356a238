// Disabling encryption on a drive: a warning, an administrator's login and password, then one run
// bound to the drive selected at the click (password checked, capabilities, volumes dismounted,
// encryption disabled, disk number with the rescan, size and name) that ends in reformatting the
// drive's disk. Modeless; the page opens it with showDialog.
#pragma once

#include "security/NSHRunDialog.h"

class NSHReset final : public NSHRunDialog {
public:
    explicit NSHReset(NSHSecurityDialogOwner& owner);
    ~NSHReset() override;

    wxTextCtrl* getLoginField() const { return m_login; }
    wxTextCtrl* getPasswordField() const { return m_password; }
    wxButton* getResetButton() const { return m_action; }

protected:
    NSHSecurityRun& run() override { return m_run; }
    const std::vector<wxTextCtrl*>& fields() const override { return m_fields; }
    wxSize plainSize() const override { return wxDefaultSize; }
    wxSize messageSize() const override { return wxDefaultSize; }

private:
    void onReset(wxCommandEvent& event);

    wxTextCtrl* m_login = nullptr;
    wxTextCtrl* m_password = nullptr;
    std::vector<wxTextCtrl*> m_fields;
    NSHResetRun m_run;
};
