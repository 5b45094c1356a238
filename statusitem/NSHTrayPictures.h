// The status item's two icon pictures, drawn by code: the normal one and the one the icon blinks
// to when a drive became ready or its lock status was answered.
#pragma once

#include "statusitem/NSHTrayIcon.h"

#include <wx/bitmap.h>

wxBitmap trayPicture(NSHTrayIcon::Picture picture);
