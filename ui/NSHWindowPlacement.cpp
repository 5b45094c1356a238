// NSHWindowPlacement: the centring, and the position handed to the toolkit and the display.
#include "ui/NSHWindowPlacement.h"

#include "platform/system/LoadedCalls.h"

#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>

namespace {

struct ScreenRectangle {
    int x, y, width, height;
};

// The toolkit's calls, found in the running process (the toolkit has loaded its libraries): the
// build needs none of their development files.
struct ToolkitCalls {
    void* (*widgetWindow)(void*) = nullptr;
    void (*moveWindow)(void*, int, int) = nullptr;
    void (*moveSurface)(void*, int, int) = nullptr;
    void (*frameExtents)(void*, ScreenRectangle*) = nullptr;

    static const ToolkitCalls* get()
    {
        using nsh::system::findLoadedCall;
        static ToolkitCalls calls;
        static const bool complete = findLoadedCall(calls.widgetWindow, "gtk_widget_get_window") &&
                                     findLoadedCall(calls.moveWindow, "gtk_window_move") &&
                                     findLoadedCall(calls.moveSurface, "gdk_window_move") &&
                                     findLoadedCall(calls.frameExtents, "gdk_window_get_frame_extents");
        return complete ? &calls : nullptr;
    }
};

// The window's surface on the display, once the toolkit has made it.
void* surfaceOf(const wxTopLevelWindow& window, const ToolkitCalls& calls)
{
    void* widget = window.GetHandle();
    return widget ? calls.widgetWindow(widget) : nullptr;
}

} // namespace

NSHWindowPlacement::NSHWindowPlacement(wxTopLevelWindow& window) : m_window(window)
{
    // The toolkit may make the window's surface at its first showing and map it later (once the
    // window manager has told the frame's size): the position goes to that surface before the map.
    m_window.Bind(wxEVT_CREATE, [this](wxWindowCreateEvent& event) {
        event.Skip();
        if (event.GetWindow() == &m_window && m_hasAsked)
            apply();
    });
}

wxRect NSHWindowPlacement::frameRect(const wxTopLevelWindow& window)
{
    const ToolkitCalls* calls = ToolkitCalls::get();
    void* surface = calls ? surfaceOf(window, *calls) : nullptr;
    if (surface == nullptr || !window.IsShownOnScreen())
        return window.GetRect();
    // The frame as the display has it: the toolkit's own record of a window's position follows
    // the window manager's notices, which give the frame's corner or the client's by turns.
    ScreenRectangle frame{};
    calls->frameExtents(surface, &frame);
    return wxRect(frame.x, frame.y, frame.width, frame.height);
}

void NSHWindowPlacement::centreOn(const wxWindow* owner)
{
    const wxTopLevelWindow* top =
        owner ? dynamic_cast<const wxTopLevelWindow*>(wxGetTopLevelParent(const_cast<wxWindow*>(owner))) : nullptr;
    const int index = wxDisplay::GetFromWindow(top ? static_cast<const wxWindow*>(top) : &m_window);
    const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();

    // A window shown for the first time gets the size asked as its frame's size; one shown before
    // keeps its client area, framed as widely as its owner is.
    const ToolkitCalls* calls = ToolkitCalls::get();
    const bool shownBefore = calls && surfaceOf(m_window, *calls) != nullptr;
    wxRect reference = area;
    wxSize frame = m_window.GetSize();
    if (top && top->IsShownOnScreen()) {
        reference = frameRect(*top);
        if (shownBefore)
            frame = m_window.GetClientSize() + (reference.GetSize() - top->GetClientSize());
        if (!reference.Intersects(area))
            reference = area;
    }
    wxPoint corner = wxRect(frame).CentreIn(reference).GetTopLeft();
    corner.x = std::max(corner.x, area.x);
    corner.y = std::max(corner.y, area.y);
    m_asked = corner;
    m_hasAsked = true;
    apply();
}

void NSHWindowPlacement::apply()
{
    m_window.Move(m_asked);
    const ToolkitCalls* calls = ToolkitCalls::get();
    void* surface = calls ? surfaceOf(m_window, *calls) : nullptr;
    if (surface == nullptr)
        return;
    // The toolkit keeps the position for its next map, and the surface itself is moved: a window
    // hidden and shown again is otherwise mapped where the window manager left it.
    calls->moveWindow(m_window.GetHandle(), m_asked.x, m_asked.y);
    calls->moveSurface(surface, m_asked.x, m_asked.y);
}
