// The main icon: a drive seen from the front, drawn at 32 x 32 with its activity light.
#include "app/NSHResources.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>

wxIcon mainIcon()
{
    wxBitmap bitmap(32, 32);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(wxColour(232, 232, 232)));
        dc.Clear();
        dc.SetPen(wxPen(wxColour(40, 40, 48), 2));
        dc.SetBrush(wxBrush(wxColour(70, 90, 120)));
        dc.DrawRoundedRectangle(3, 8, 26, 16, 3);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(120, 220, 120)));
        dc.DrawCircle(24, 19, 2);
        dc.SetBrush(wxBrush(wxColour(200, 205, 215)));
        dc.DrawRectangle(7, 12, 12, 2);
    }
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}
