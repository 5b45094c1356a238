// The shortcut panel (panel number 11): the drive button's events and their actions.
// A stand-in until the real panel is built: it shows its title and the drive, and notes the
// refresh operations the main window calls.
#pragma once

#include "app/standin/NSHStandInPanel.h"

class NSHShortcutPanel : public NSHStandInPanel {
public:
    NSHShortcutPanel(wxWindow* parent, wxWindowID id);
    void rebuildEventViews() { noteRefresh("events"); }
};
