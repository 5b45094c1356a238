// What the security windows' tests share: clicks through a control's own handlers, an owner that
// records the dialog events posted to it, and the main program started against the scripted service.
#pragma once

#include "app/support/GuiFixture.h"

#include <wx/button.h>
#include <wx/event.h>

#include <string>
#include <vector>

namespace nsh::test {

// Clicks the button as the toolkit would: its command event from the button itself.
inline void click(wxButton* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Records the force, retry and cancel events posted to it, as "type/id/int".
class DialogEventRecorder : public wxEvtHandler {
public:
    DialogEventRecorder();
    std::vector<std::string> events;
};

} // namespace nsh::test
