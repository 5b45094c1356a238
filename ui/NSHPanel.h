// The base of the main window's right-hand panels: a panel number, a scrolling surface with one
// column of boxes, and the four operations by which the main window shows a panel for a device,
// hides it, resets it and refreshes it.
#pragma once

#include <wx/scrolwin.h>
#include <wx/sizer.h>

class NSHDevice;

class NSHPanel : public wxScrolledWindow {
public:
    NSHPanel(wxWindow* parent, wxWindowID id, int number);
    ~NSHPanel() override = default;

    int getNumber() const { return m_number; }
    wxFlexGridSizer* getSizer() const { return m_sizer; }

    // Builds the content for the device (null: the no-device state), shows the panel, lays it out.
    virtual void attach(NSHDevice* device) = 0;
    // Hides the panel and takes its per-device content out; callable when never attached.
    virtual void detach(NSHDevice* device) = 0;
    virtual void clear() = 0;
    // Refreshes the shown values from the device; nothing for null.
    virtual void update(NSHDevice* device) = 0;

    // The panel's first control in the order Tab visits them that is shown, enabled and takes the
    // keys, other than `except`; none when it has none.
    wxWindow* firstEnabledControl(const wxWindow* except = nullptr) const;

protected:
    wxWindow* parentWindow() const { return m_parent; }

private:
    int m_number;
    wxFlexGridSizer* m_sizer;
    wxWindow* m_parent;
};
