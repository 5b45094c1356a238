// The eco-management panel (panel number 13): standby and the temperature alarm.
// A stand-in until the real panel is built: it shows its title and the drive, and notes the
// refresh operations the main window calls.
#pragma once

#include "app/standin/NSHStandInPanel.h"

class NSHEcoManagementPanel : public NSHStandInPanel {
public:
    NSHEcoManagementPanel(wxWindow* parent, wxWindowID id);
};
