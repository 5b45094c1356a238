// useSteadyScrollBars through the toolkit's own call, looked up in the running process (the
// toolkit's headers are not needed to build), and scrollChildIntoView on the window's scroll units.
#include "controls/NMScrollBars.h"

#include <wx/scrolwin.h>
#include <wx/window.h>

#ifdef __WXGTK3__
#include "platform/system/LoadedCalls.h"
#endif

namespace {

#ifdef __WXGTK3__
struct GtkScrolledWindowCalls {
    using GetType = unsigned long (*)();
    using SetOverlayScrolling = void (*)(void*, int);
    GetType scrolledWindowType = nullptr;
    SetOverlayScrolling setOverlayScrolling = nullptr;
};

const GtkScrolledWindowCalls* gtkCalls()
{
    using nsh::system::findLoadedCall;
    static GtkScrolledWindowCalls calls;
    static const bool found = findLoadedCall(calls.scrolledWindowType, "gtk_scrolled_window_get_type") &&
                              findLoadedCall(calls.setOverlayScrolling, "gtk_scrolled_window_set_overlay_scrolling");
    return found ? &calls : nullptr;
}
#endif

} // namespace

void useSteadyScrollBars(wxWindow* window)
{
#ifdef __WXGTK3__
    // A window made with a scroll-bar style is a scrolled-window widget holding the content.
    const GtkScrolledWindowCalls* calls = gtkCalls();
    void* widget = window ? static_cast<void*>(window->GetHandle()) : nullptr;
    if (calls && widget && nsh::system::isLoadedInstanceOf(widget, calls->scrolledWindowType()))
        calls->setOverlayScrolling(widget, 0);
#else
    (void)window;
#endif
}

void scrollChildIntoView(wxScrolledWindow* window, wxWindow* child)
{
    int unitX = 0;
    int unitY = 0;
    window->GetScrollPixelsPerUnit(&unitX, &unitY);
    if (unitY <= 0 || child == nullptr)
        return;
    const int visible = window->GetClientSize().GetHeight();
    const int top = window->CalcUnscrolledPosition(wxPoint(0, 0)).y;
    const int childTop = window->CalcUnscrolledPosition(child->GetPosition()).y;
    const int childBottom = childTop + child->GetSize().GetHeight();
    if (childTop < top || childBottom - childTop > visible)
        window->Scroll(-1, childTop / unitY);
    else if (childBottom > top + visible)
        window->Scroll(-1, (childBottom - visible + unitY - 1) / unitY);
}
