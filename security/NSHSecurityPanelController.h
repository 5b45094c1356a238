// The security panel (panel number 12): the page of the selected drive's encryption state.
// A stand-in until the real controller is built: it shows its title and the drive, notes the
// refresh operations the main window calls, and holds two empty pages in the places of the
// enabled and the disabled page.
#pragma once

#include "app/standin/NSHStandInPanel.h"

class NSHSecurityPanel;

class NSHSecurityPanelController : public NSHStandInPanel {
public:
    NSHSecurityPanelController(wxWindow* parent, wxWindowID id);
    void updateLockStatus() { noteRefresh("lock"); }
    void updateUserList() { noteRefresh("users"); }
    NSHSecurityPanel* getEnabledPanel() { return m_enabled; }
    NSHSecurityPanel* getDisabledPanel() { return m_disabled; }

private:
    NSHSecurityPanel* m_enabled;
    NSHSecurityPanel* m_disabled;
};
