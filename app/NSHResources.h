// The program's own pictures, drawn by code: the main icon ("IDI_MAINICON").
#pragma once

#include <wx/icon.h>

wxIcon mainIcon();
