// The queued command events by which the security windows report a decision to their owner:
// force (type 12000, id 5999), retry (12001, 6000) and cancel (12002, 6001), the toolkit's first
// user event types. Other windows reuse force and retry for results of their own.
#pragma once

#include <wx/event.h>

inline constexpr int kDialogForceId = 5999;
inline constexpr int kDialogRetryId = 6000;
inline constexpr int kDialogCancelId = 6001;

inline const wxEventTypeTag<wxCommandEvent> NSH_EVT_DIALOG_FORCE(wxEVT_USER_FIRST);
inline const wxEventTypeTag<wxCommandEvent> NSH_EVT_DIALOG_RETRY(wxEVT_USER_FIRST + 1);
inline const wxEventTypeTag<wxCommandEvent> NSH_EVT_DIALOG_CANCEL(wxEVT_USER_FIRST + 2);

// Queues the event on the handler, to be handled after the sender's own handler has returned.
inline void postDialogEvent(wxEvtHandler* owner, wxEventType type, int id, int value = 0)
{
    if (!owner)
        return;
    wxCommandEvent event(type, id);
    event.SetInt(value);
    owner->AddPendingEvent(event);
}
