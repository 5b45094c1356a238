// How the programs' windows come and go on the display: a window the suite brings up by itself is
// shown without taking the keyboard and never over the lock and unlock windows while they are open,
// and what the toolkit has queued for the display reaches it when the program's loop has ended.
#pragma once

class wxTopLevelWindow;
class wxWindow;

// Shows WINDOW, or brings it to the front when it is shown, without taking the keyboard from the
// window where the user types (a window the suite brings up by itself: a plugged drive, another
// program's request, a service restart). While an entry window is on the screen, WINDOW goes below
// it instead of over it.
void showUnprompted(wxTopLevelWindow& window);

// Gives CONTROL the focus inside its window without bringing the window up: the toolkit's own
// SetFocus() activates an inactive window, which takes the keyboard from where the user types.
void focusUnprompted(wxWindow& control);

// WINDOW is one where the user types a drive's login and password (the lock and unlock windows).
void markAsEntryWindow(wxTopLevelWindow& window);

// Whether a window marked as an entry window, of any of the user's programs, is viewable on this
// program's display.
bool entryWindowOnScreen();

// Hands what the toolkit has queued to the display now: windows hidden or destroyed after the
// program's loop has ended leave the screen at once, not when the process ends.
void flushDisplay();
