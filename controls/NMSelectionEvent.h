// How the NM controls report to their owner: a queued menu command event with a fixed id (100 from
// the tool bar, 101 from the lists), the string "Selected", "Deselected" or "Clicked", an integer
// and client data as each control documents. Queued, so the owner runs after the control's code.
#pragma once

#include <wx/event.h>
#include <wx/window.h>

inline constexpr int kToolBarEventId = 100;
inline constexpr int kListEventId = 101;

inline void postSelectionEvent(wxWindow* owner, int eventId, const char* kind, int integer, void* clientData)
{
    if (owner == nullptr)
        return;
    wxCommandEvent event(wxEVT_MENU, eventId);
    event.SetString(kind);
    event.SetInt(integer);
    event.SetClientData(clientData);
    owner->GetEventHandler()->AddPendingEvent(event);
}

// Connects the left-button-down (and, with enter, the pointer-enter) of a part of a control so that
// a copy of the event is queued to the part's parent: a click on a picture or a text reaches the
// row or tool it belongs to, one pass of the event loop later.
inline void forwardToParent(wxWindow* part, bool enter = false)
{
    auto forward = [part](wxMouseEvent& event) {
        if (wxWindow* parent = part->GetParent())
            parent->GetEventHandler()->AddPendingEvent(event);
    };
    part->Bind(wxEVT_LEFT_DOWN, forward);
    if (enter)
        part->Bind(wxEVT_ENTER_WINDOW, forward);
}
