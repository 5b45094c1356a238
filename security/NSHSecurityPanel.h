// The base of the security panel's pages: a borderless panel with the five operations that the
// controller forwards to whichever page is current, all empty here.
#pragma once

#include <wx/panel.h>

class NSHDevice;

class NSHSecurityPanel : public wxPanel {
public:
    NSHSecurityPanel(wxWindow* parent, wxWindowID id);

    virtual void clear() {}
    virtual void update(NSHDevice* device) { (void)device; }
    virtual void hideDialogs() {}
    virtual void updateLockStatus() {}
    virtual void updateUserList() {}
};
