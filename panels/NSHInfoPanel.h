// The information panel (panel number 10): the drive's general, capacity and encryption details.
// A stand-in until the real panel is built: it shows its title and the drive, and notes the
// refresh operations the main window calls.
#pragma once

#include "app/standin/NSHStandInPanel.h"

class NSHInfoPanel : public NSHStandInPanel {
public:
    NSHInfoPanel(wxWindow* parent, wxWindowID id);
    void updateLockStatus() { noteRefresh("lock"); }
    void updateName() { noteRefresh("name"); }
    void updateIdentification() { noteRefresh("identification"); }
    void updateCapacity() { noteRefresh("capacity"); }
    void updateVolumes() { noteRefresh("volumes"); }
};
