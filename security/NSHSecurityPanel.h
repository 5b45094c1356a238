// The base of the security panel's pages: a plain panel with the five operations that the
// controller forwards to whichever page is current, all empty here.
// A stand-in until the real pages are built: it also counts hideDialogs, so the main window's
// call when no drive is selected can be checked.
#pragma once

#include <wx/panel.h>

class NSHDevice;

class NSHSecurityPanel : public wxPanel {
public:
    NSHSecurityPanel(wxWindow* parent, wxWindowID id);

    virtual void clear() {}
    virtual void update(NSHDevice* device) { (void)device; }
    virtual void hideDialogs() { ++hideDialogsCount; }
    virtual void updateLockStatus() {}
    virtual void updateUserList() {}

    int hideDialogsCount = 0;
};
