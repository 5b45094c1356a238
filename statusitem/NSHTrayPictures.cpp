// Both pictures at the notification area's size, from the program's own icons.
#include "statusitem/NSHTrayPictures.h"

#include "ui/NSHResources.h"

wxIcon trayPicture(NSHTrayIcon::Picture picture)
{
    wxIconBundle icons = programIcons(picture == NSHTrayIcon::kBlinkPicture ? "IDI_STATUSITEM" : "IDI_MAINICON");
    return icons.GetIcon(wxSize(32, 32), wxIconBundle::FALLBACK_NEAREST_LARGER);
}
