// NSHDisplayOrder: the toolkit's and the X library's calls, found in the running process, that
// show a window without the keyboard, stack it, mark the entry windows and look for them.
#include "ui/NSHDisplayOrder.h"

#include "platform/system/LoadedCalls.h"

#include <wx/toplevel.h>
#include <wx/window.h>

#include <cstring>

// Last: the X headers' macros (None, Status, Success) clash with the toolkit's names.
#include <X11/Xlib.h>

namespace {

// The role an entry window carries on the display, where another program of the user finds it.
constexpr const char* kEntryWindowRole = "nsh-entry-window";

struct ToolkitCalls {
    void* (*widgetWindow)(void*) = nullptr;
    void (*raiseSurface)(void*) = nullptr;
    void (*lowerSurface)(void*) = nullptr;
    void (*setRole)(void*, const char*) = nullptr;
    void* (*defaultDisplay)() = nullptr;
    void (*flush)(void*) = nullptr;
    unsigned long (*connect)(void*, const char*, void*, void*, void (*)(void*, void*), int) = nullptr;
    void (*disconnect)(void*, unsigned long) = nullptr;
    void (*grabFocus)(void*) = nullptr;

    static const ToolkitCalls* get()
    {
        using nsh::system::findLoadedCall;
        static ToolkitCalls calls;
        static const bool complete = findLoadedCall(calls.widgetWindow, "gtk_widget_get_window") &&
                                     findLoadedCall(calls.raiseSurface, "gdk_window_raise") &&
                                     findLoadedCall(calls.lowerSurface, "gdk_window_lower") &&
                                     findLoadedCall(calls.setRole, "gtk_window_set_role") &&
                                     findLoadedCall(calls.defaultDisplay, "gdk_display_get_default") &&
                                     findLoadedCall(calls.flush, "gdk_display_flush") &&
                                     findLoadedCall(calls.connect, "g_signal_connect_data") &&
                                     findLoadedCall(calls.disconnect, "g_signal_handler_disconnect") &&
                                     findLoadedCall(calls.grabFocus, "gtk_widget_grab_focus");
        return complete ? &calls : nullptr;
    }
};

// The X library's calls on the toolkit's own connection, where the toolkit's display is an X one.
struct XCalls {
    unsigned long (*x11DisplayType)() = nullptr;
    Display* (*xDisplayOf)(void*) = nullptr;
    int (*queryTree)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
    int (*attributes)(Display*, Window, XWindowAttributes*) = nullptr;
    Atom (*internAtom)(Display*, const char*, int) = nullptr;
    int (*property)(Display*, Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*, unsigned long*,
                    unsigned char**) = nullptr;
    int (*release)(void*) = nullptr;

    static const XCalls* get()
    {
        using nsh::system::findLoadedCall;
        static XCalls calls;
        static const bool complete = findLoadedCall(calls.x11DisplayType, "gdk_x11_display_get_type") &&
                                     findLoadedCall(calls.xDisplayOf, "gdk_x11_display_get_xdisplay") &&
                                     findLoadedCall(calls.queryTree, "XQueryTree") &&
                                     findLoadedCall(calls.attributes, "XGetWindowAttributes") &&
                                     findLoadedCall(calls.internAtom, "XInternAtom") &&
                                     findLoadedCall(calls.property, "XGetWindowProperty") &&
                                     findLoadedCall(calls.release, "XFree");
        return complete ? &calls : nullptr;
    }
};

void* surfaceOf(const wxTopLevelWindow& window, const ToolkitCalls& calls)
{
    void* widget = window.GetHandle();
    return widget ? calls.widgetWindow(widget) : nullptr;
}

bool viewable(Display* display, Window window, const XCalls& x)
{
    XWindowAttributes attributes{};
    return x.attributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool hasEntryRole(Display* display, Window window, Atom role, const XCalls& x)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool read = x.property(display, window, role, 0, 16, False, AnyPropertyType, &type, &format, &items, &after,
                                 &data) == Success;
    const bool marked = read && data != nullptr && format == 8 && items == std::strlen(kEntryWindowRole) &&
                        std::memcmp(data, kEntryWindowRole, items) == 0;
    if (data != nullptr)
        x.release(data);
    return marked;
}

// A viewable entry window at WINDOW or below it: a window manager frames the top-level windows,
// so the program's own window sits a level or two below the root's children.
bool entryWindowUnder(Display* display, Window window, Atom role, const XCalls& x, int depth)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (x.queryTree(display, window, &root, &parent, &children, &count) == 0)
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        if (!viewable(display, children[i], x))
            continue;
        found = hasEntryRole(display, children[i], role, x) ||
                (depth > 1 && entryWindowUnder(display, children[i], role, x, depth - 1));
    }
    if (children != nullptr)
        x.release(children);
    return found;
}

// A window manager stacks a window it maps for the first time as it sees fit, whatever was asked of
// the window before: the window is lowered again once it is mapped, and only that once.
struct LowerOnMap {
    unsigned long handler = 0;
};

int lowerMappedWindow(void* widget, void*, void* data)
{
    const ToolkitCalls* calls = ToolkitCalls::get();
    auto* once = static_cast<LowerOnMap*>(data);
    if (calls != nullptr) {
        if (void* surface = calls->widgetWindow(widget))
            calls->lowerSurface(surface);
        calls->disconnect(widget, once->handler);
    }
    return 0; // the map goes on to the toolkit's own handlers
}

void forgetLowerOnMap(void* data, void*)
{
    delete static_cast<LowerOnMap*>(data);
}

} // namespace

void showUnprompted(wxTopLevelWindow& window)
{
    const ToolkitCalls* calls = ToolkitCalls::get();
    const bool below = entryWindowOnScreen();
    // The toolkit maps a window shown this way without asking for the keyboard: a window manager
    // leaves the focus where it is, and without one nothing moves it.
    if (!window.IsShown()) {
        if (below && calls != nullptr && window.GetHandle() != nullptr) {
            auto* once = new LowerOnMap;
            once->handler = calls->connect(window.GetHandle(), "map-event", reinterpret_cast<void*>(lowerMappedWindow),
                                           once, forgetLowerOnMap, 0);
        }
        window.ShowWithoutActivating();
    }
    // The toolkit's own Raise() activates the window, which takes the keyboard: the window's surface
    // is restacked instead.
    void* surface = calls ? surfaceOf(window, *calls) : nullptr;
    if (surface == nullptr)
        return;
    if (below)
        calls->lowerSurface(surface);
    else
        calls->raiseSurface(surface);
}

void focusUnprompted(wxWindow& control)
{
    // The widget the toolkit gives the keys to: the client area of a window drawn by the program,
    // else its focus widget.
    void* widget = control.m_wxwindow != nullptr ? static_cast<void*>(control.m_wxwindow)
                                                 : static_cast<void*>(control.m_focusWidget);
    const ToolkitCalls* calls = ToolkitCalls::get();
    if (calls != nullptr && widget != nullptr)
        calls->grabFocus(widget);
}

void markAsEntryWindow(wxTopLevelWindow& window)
{
    const ToolkitCalls* calls = ToolkitCalls::get();
    if (calls && window.GetHandle())
        calls->setRole(window.GetHandle(), kEntryWindowRole);
}

bool entryWindowOnScreen()
{
    const ToolkitCalls* calls = ToolkitCalls::get();
    const XCalls* x = XCalls::get();
    void* toolkitDisplay = calls ? calls->defaultDisplay() : nullptr;
    if (x == nullptr || !nsh::system::isLoadedInstanceOf(toolkitDisplay, x->x11DisplayType()))
        return false;
    Display* display = x->xDisplayOf(toolkitDisplay);
    const Atom role = x->internAtom(display, "WM_WINDOW_ROLE", False);
    return entryWindowUnder(display, DefaultRootWindow(display), role, *x, 3);
}

void flushDisplay()
{
    const ToolkitCalls* calls = ToolkitCalls::get();
    void* display = calls ? calls->defaultDisplay() : nullptr;
    if (display != nullptr)
        calls->flush(display);
}
