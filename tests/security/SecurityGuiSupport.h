// What the security windows' tests share: clicks through a control's own handlers, an owner that
// records the dialog events posted to it, and the main program started against the scripted service.
#pragma once

#include "app/support/GuiFixture.h"
#include "controls/NMUserList.h"

#include <wx/button.h>
#include <wx/event.h>
#include <wx/toplevel.h>

#include <functional>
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

// The window's screenshot as NAME.png, once a whole frame drawn after the last change has reached
// the display server: the first picture's paint starts a frame whose children are drawn after it,
// so the second picture is the one kept.
inline std::string keepSettledScreenshot(wxTopLevelWindow* window, const std::string& name)
{
    keepScreenshot(window, name);
    return keepScreenshot(window, name);
}

// A user list's rows as "number name".
inline std::vector<std::string> listedUsers(NMUserList* list)
{
    std::vector<std::string> rows;
    for (int i = 0; i < list->getCount(); ++i)
        rows.push_back(std::to_string(list->getItemAt(i)->getUserNumber()) + " " +
                       list->getItemAt(i)->getName().utf8_string());
    return rows;
}

// Runs ACTION with the panels' message boxes shown for real (the test's box handler is taken off;
// the test sets its own again after): each box that comes up is pictured on the screen beside WINDOW, as NAME-1.png, NAME-2.png and
// so on under the screenshot folder, then answered with Return, its default button. The pictures'
// paths, in the order the boxes came.
std::vector<std::string> pictureRealBoxes(wxTopLevelWindow* window, const std::string& name,
                                          const std::function<void()>& action);

// Records the force, retry and cancel events posted to it, as "type/id/int".
class DialogEventRecorder : public wxEvtHandler {
public:
    DialogEventRecorder();
    std::vector<std::string> events;
};

} // namespace nsh::test
