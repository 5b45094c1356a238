// The status item's two icon pictures: the program icon ("IDI_MAINICON") and the one the icon
// blinks to when a drive became ready or its lock status was answered ("IDI_STATUSITEM").
#pragma once

#include "statusitem/NSHTrayIcon.h"

#include <wx/icon.h>

wxIcon trayPicture(NSHTrayIcon::Picture picture);
