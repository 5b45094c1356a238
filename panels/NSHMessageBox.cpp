// The panels' message boxes and their test seam.
#include "panels/NSHMessageBox.h"

#include <wx/msgdlg.h>

namespace {

// Sends each panel message to a replaceable handler if one is set, otherwise to wxMessageBox; the
// handler lives in a function-local static, built on first use.
std::function<int(const NSHShownMessage&)>& handler()
{
    static std::function<int(const NSHShownMessage&)> current;
    return current;
}

} // namespace

int showPanelMessage(wxWindow* parent, const wxString& text, const wxString& caption, long style)
{
    // An empty std::function tests false, so passing null restores real boxes.
    if (handler())
        return handler()({caption, text, style});
    return wxMessageBox(text, caption, style, parent);
}

void setPanelMessageHandler(std::function<int(const NSHShownMessage&)> replacement)
{
    handler() = std::move(replacement);
}
