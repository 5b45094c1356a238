// The security windows' test support.
#include "SecurityGuiSupport.h"

#include "security/NSHDialogEvent.h"

namespace nsh::test {

DialogEventRecorder::DialogEventRecorder()
{
    for (const auto* type : {&NSH_EVT_DIALOG_FORCE, &NSH_EVT_DIALOG_RETRY, &NSH_EVT_DIALOG_CANCEL})
        Bind(*type, [this](wxCommandEvent& event) {
            events.push_back(std::to_string(event.GetEventType()) + "/" + std::to_string(event.GetId()) + "/"
                             + std::to_string(event.GetInt()));
        });
}

} // namespace nsh::test
