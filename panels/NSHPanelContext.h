// What every panel reaches of the running program: the application as the shared base, the
// drive selected in the device list, and text of the device model shown in a window.
#pragma once

#include "ui/NSHMain.h"
#include "devicemodel/NSHMainViewController.h"

#include <wx/string.h>

#include <string>

inline NSHMain* panelApplication()
{
    return static_cast<NSHMain*>(wxApp::GetInstance());
}

inline NSHDevice* panelSelectedDevice()
{
    NSHMainViewController* view = panelApplication() ? panelApplication()->getMainViewController() : nullptr;
    return view ? view->getSelectedDevice() : nullptr;
}

inline wxString panelText(const std::string& utf8)
{
    return wxString::FromUTF8(utf8.c_str(), utf8.size());
}
