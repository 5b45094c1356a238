// The text the shortcut panel shows for an option of the main program's own button action.
#pragma once

#include <wx/string.h>

#include <string>

wxString actionOptionLabel(const std::string& option);
