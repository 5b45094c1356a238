// The common body of the stand-in panels that hold the places of the real information, shortcut,
// eco-management and security panels: each shows which panel it is and for which drive, so the
// main window's routing can be seen and checked, and counts what the main window calls.
#pragma once

#include "ui/NSHPanel.h"

#include <string>

class wxStaticText;

class NSHStandInPanel : public NSHPanel {
public:
    NSHStandInPanel(wxWindow* parent, wxWindowID id, int number, const wxString& title);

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
