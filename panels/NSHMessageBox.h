// The panels' modal message boxes, through one function so that tests see what would be shown
// instead of a window that waits for a click.
#pragma once

#include <wx/string.h>

#include <functional>

class wxWindow;

struct NSHShownMessage {
    wxString caption;
    wxString text;
    long style = 0;
};

// Shows the box (owned by `parent`) and returns its answer.
int showPanelMessage(wxWindow* parent, const wxString& text, const wxString& caption, long style);

// Tests: every box goes to the handler instead, which gives the answer; null shows boxes again.
void setPanelMessageHandler(std::function<int(const NSHShownMessage&)> handler);
