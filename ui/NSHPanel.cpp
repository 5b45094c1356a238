// NSHPanel: the scrolled surface and its one-column sizer.
#include "ui/NSHPanel.h"

NSHPanel::NSHPanel(wxWindow* parent, wxWindowID id, int number)
    : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxVSCROLL, "panel"),
      m_number(number), m_parent(parent)
{
    SetScrollRate(3, 3);
    m_sizer = new wxFlexGridSizer(0, 1, 0, 0);
    m_sizer->AddGrowableCol(0);
    m_sizer->SetFlexibleDirection(wxBOTH);
    m_sizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    SetSizer(m_sizer, true);
    Layout();
    Hide();
}

namespace {

wxWindow* firstEnabledIn(const wxWindow* within, const wxWindow* except)
{
    for (wxWindow* child : within->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShownOnScreen() || !child->IsEnabled())
            continue;
        // A window with children (a row, a box's inner panel) is passed through to its controls.
        if (!child->GetChildren().empty()) {
            if (wxWindow* found = firstEnabledIn(child, except))
                return found;
            continue;
        }
        if (child != except && child->AcceptsFocusFromKeyboard())
            return child;
    }
    return nullptr;
}

} // namespace

wxWindow* NSHPanel::firstEnabledControl(const wxWindow* except) const
{
    return firstEnabledIn(this, except);
}
