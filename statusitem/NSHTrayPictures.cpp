// The blink picture is the main icon with its drive light lit bright.
#include "statusitem/NSHTrayPictures.h"

#include "app/NSHResources.h"

#include <wx/dcmemory.h>
#include <wx/icon.h>

wxBitmap trayPicture(NSHTrayIcon::Picture picture)
{
    wxBitmap bitmap;
    bitmap.CopyFromIcon(mainIcon());
    if (picture == NSHTrayIcon::kBlinkPicture) {
        wxMemoryDC dc(bitmap);
        dc.SetPen(wxPen(wxColour(255, 255, 255), 1));
        dc.SetBrush(wxBrush(wxColour(255, 170, 0)));
        dc.DrawCircle(24, 19, 4);
    }
    return bitmap;
}
