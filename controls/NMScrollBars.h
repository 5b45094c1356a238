// Scroll bars that a user can see. The desktop toolkit here draws the bars of a scrolled window as
// thin indicators over the content that show only while the pointer moves over it; the column and
// the panels are laid out for bars that stay on screen and take their own room beside the content.
#pragma once

class wxScrolledWindow;
class wxWindow;

// Makes the window's scroll bars stay on screen beside its content. Nothing changes for a window
// without scroll bars, or where the toolkit has no such indicators.
void useSteadyScrollBars(wxWindow* window);

// Scrolls the window vertically, by as little as it takes, so that the child lies within its
// visible area (its top edge when the child is taller than the area).
void scrollChildIntoView(wxScrolledWindow* window, wxWindow* child);
