// The programs' own pictures, embedded at build time from the drawing code in resources/: PNG
// pictures found by name and type (without regard to case), the device-picture naming rule, the
// program icons at their sizes, the three shared fonts and the one toolkit option both windowed
// programs set at start-up.
#pragma once

#include "resources/NSHResourceEntry.h"

#include <wx/font.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/string.h>

#include <cstddef>
#include <string>

// The first resource of that name and type, or null.
const NSHResourceEntry* findResource(const wxString& name, const wxString& type, const NSHResourceEntry* table,
                                     size_t count);
bool hasResource(const wxString& name, const wxString& type);

// The picture decoded from its data (format detected from the data); an empty image (not valid,
// 0 x 0) for a name or type not found, empty data, or data the decoders cannot read.
wxImage loadPngResource(const wxString& name, const wxString& type);
wxImage loadPngResource(const wxString& name, const wxString& type, const NSHResourceEntry* table, size_t count);

// The name of a device's picture: "PID%X" of a product identifier (-1: none) when that picture
// exists; without one the model text, then its first word; else "unknownDevice".
wxString devicePictureName(int productId, const wxString& model);
// That picture, scaled to 48 x 48.
wxImage devicePicture(int productId, const wxString& model);
// Whether the device column shows a reflection under the drive's picture (the rugged models show none).
bool deviceShowsReflection(int productId);

// Every size of a program icon ("IDI_MAINICON", "IDI_STATUSITEM"); empty for another name.
wxIconBundle programIcons(const wxString& name);

wxFont defaultFont10();
wxFont boldFont10();
wxFont boldFont11();

// The toolkit option "msw.window.no-clip-children" = 1, set once before the first window.
void setNoClipChildrenOption();
