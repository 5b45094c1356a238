// Stand-in for the security panel until the real one is built: it shows which panel it is and
// for which drive, so the main window's routing can be seen and checked. It keeps the operations
// the main window calls on the real one and counts them.
#pragma once

#include "app/NSHPanel.h"

#include <string>

class wxStaticText;

class NSHStandInPanel : public NSHPanel {
public:
    NSHStandInPanel(wxWindow* parent, int number, const wxString& title);

    void attach(NSHDevice* device) override;
    void detach(NSHDevice* device) override;
    void clear() override;
    void update(NSHDevice* device) override;

    // The text shown ("Info panel: Drive X (ID)" or "Info panel: no device").
    wxString shownText() const;
    int attachCount() const { return m_attachCount; }
    int updateCount() const { return m_updateCount; }
    // The names of the refresh operations the view codes called, in order.
    std::string refreshes;
    void noteRefresh(const char* what);

private:
    void show(NSHDevice* device);
    wxString m_title;
    wxStaticText* m_text = nullptr;
    int m_attachCount = 0;
    int m_updateCount = 0;
};

// A page of the security panel: only what the main window calls.
class NSHSecurityPanel {
public:
    void hideDialogs() { ++hideDialogsCount; }
    int hideDialogsCount = 0;
};

class NSHSecurityPanelController : public NSHStandInPanel {
public:
    explicit NSHSecurityPanelController(wxWindow* parent);
    void updateLockStatus() { noteRefresh("lock"); }
    void updateUserList() { noteRefresh("users"); }
    NSHSecurityPanel* getEnabledPanel() { return &m_enabled; }
    NSHSecurityPanel* getDisabledPanel() { return &m_disabled; }

private:
    NSHSecurityPanel m_enabled;
    NSHSecurityPanel m_disabled;
};
