// The security panel (panel number 12): it owns the disabled, the enabled and the formatting page
// and shows the one that the selected drive's flags choose (formatting over enabled over
// disabled), forwarding the main window's calls to it.
#pragma once

#include "ui/NSHPanel.h"

#include <string>

class NSHSecurityPanel;
class NSHSecurityDisabledPanel;
class NSHSecurityEnabledPanel;
class NSHSecurityFormattingPanel;

class NSHSecurityPanelController : public NSHPanel {
public:
    NSHSecurityPanelController(wxWindow* parent, wxWindowID id);
    ~NSHSecurityPanelController() override;

    void attach(NSHDevice* device) override;
    void detach(NSHDevice* device) override;
    void clear() override;
    void update(NSHDevice* device) override;
    void updateLockStatus();
    void updateUserList();
    // The page shown is the one the drive's flags choose (formatting, enabled, disabled).
    bool showsPageOf(const NSHDevice* device) const;
    // The drive goes (its proxy still alive); the selection or a drive's lock status changed,
    // whichever panel is shown: the enabled page forgets a logged-in user its drive no longer has.
    void driveRemoved(const std::string& deviceId);
    void driveStateChanged();
    // The program registered with a new service process: the enabled page's idle run dialogs close.
    void registeredAgain();

    NSHSecurityEnabledPanel* getEnabledPanel() const { return m_enabled; }
    NSHSecurityDisabledPanel* getDisabledPanel() const { return m_disabled; }
    NSHSecurityFormattingPanel* getFormattingPanel() const { return m_formatting; }
    // The page now shown, or null.
    NSHSecurityPanel* getCurrentPage() const { return m_current; }

private:
    NSHSecurityPanel* pageOf(const NSHDevice* device) const;

    NSHSecurityPanel* m_current = nullptr;
    NSHSecurityDisabledPanel* m_disabled = nullptr;
    NSHSecurityEnabledPanel* m_enabled = nullptr;
    NSHSecurityFormattingPanel* m_formatting = nullptr;
};
