// The security page of a drive whose encryption is off: what encryption offers, the warning that
// enabling it reformats the disk, and "Enable encryption...", which asks the enabled page to open
// the first-administrator dialog.
#pragma once

#include "security/NSHSecurityPanel.h"

class wxButton;
class NSHSecurityPanelController;

class NSHSecurityDisabledPanel : public NSHSecurityPanel {
public:
    NSHSecurityDisabledPanel(NSHSecurityPanelController* controller, wxWindowID id);

    void onEnableEncryption(wxCommandEvent& event);
    wxButton* getEnableButton() const { return m_enable; }

private:
    NSHSecurityPanelController* m_controller;
    wxButton* m_enable = nullptr;

    wxDECLARE_EVENT_TABLE();
};
