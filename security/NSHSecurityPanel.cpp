// NSHSecurityPanel: a borderless page of the security panel.
#include "security/NSHSecurityPanel.h"

NSHSecurityPanel::NSHSecurityPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel")
{
}
