// The formatting worker's host in the main program: its boxes are modal message boxes owned by the
// main window, disk management is the system's console, and a run's end clears the formatting
// flag of the run's own drive (never the selected one) and rebuilds the security panel.
#pragma once

#include "security/NSHGuiFormatHost.h"

#include <memory>
#include <string>

// Made on the GUI thread.
std::shared_ptr<NSHGuiFormatHost> makeProgramFormatHost();

// What a run's end does on the GUI thread: the drive with that id, when the program still knows it,
// leaves its formatting state, and the security panel is built again for the selected drive.
void formatRunEnded(const std::string& deviceId);
