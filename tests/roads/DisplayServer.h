// The display as a user's keyboard and eyes reach it, for the roads through windows: viewable
// top-level windows found by title, key strokes through the X test extension, and a window's
// pixels kept as a picture. Include it last: the X headers' macros (Success, None, Status) clash
// with names of the toolkit and the system.
#pragma once

#include "app/support/GuiFixture.h"

#include <functional>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <unistd.h>

namespace roads {

class DisplayServer {
public:
    DisplayServer() : m_display(XOpenDisplay(nullptr)), m_xtst(dlopen("libXtst.so.6", RTLD_NOW))
    {
        if (m_xtst)
            m_fakeKey = reinterpret_cast<FakeKey>(dlsym(m_xtst, "XTestFakeKeyEvent"));
        // Another process's windows come and go while they are looked at (a window listed by the
        // tree query may be gone by the next request): such a request fails, and the road goes on,
        // rather than Xlib's default handler ending the process.
        m_previousHandler = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~DisplayServer()
    {
        XSetErrorHandler(m_previousHandler);
        if (m_display)
            XCloseDisplay(m_display);
        if (m_xtst)
            dlclose(m_xtst);
    }
    bool usable() const { return m_display && m_fakeKey; }

    // The viewable top-level window titled TITLE that another process shows, or 0; under a window
    // manager it sits inside the manager's frame, a level or two below the root.
    Window otherProcessWindow(const char* title) { return windowTitled(title, false); }
    // The same for a window of this process that the toolkit does not list (a native message box).
    Window ownProcessWindow(const char* title) { return windowTitled(title, true); }
    // The viewable top-level window titled TITLE of the process PID, or 0.
    Window windowOf(const char* title, pid_t pid) { return windowTitled(title, false, pid); }
    Window rootWindow() { return DefaultRootWindow(m_display); }
    // The process that shows WINDOW, as its toolkit names it; -1 when it names none.
    pid_t processOf(Window window) { return pidOf(window); }
    // Whether UPPER lies above LOWER in the stacking order: their frames under a window manager,
    // the windows themselves under none.
    bool stackedAbove(Window upper, Window lower)
    {
        const Window upperTop = topOf(upper);
        const Window lowerTop = topOf(lower);
        Window rootWindow = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        int upperAt = -1, lowerAt = -1;
        if (XQueryTree(m_display, DefaultRootWindow(m_display), &rootWindow, &parent, &children, &count))
            for (unsigned i = 0; i < count; ++i) {
                if (children[i] == upperTop)
                    upperAt = static_cast<int>(i);
                if (children[i] == lowerTop)
                    lowerAt = static_cast<int>(i);
            }
        if (children)
            XFree(children);
        return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
    }
    // How many viewable top-level windows titled TITLE other processes show.
    int otherProcessWindowCount(const char* title)
    {
        int count = 0;
        visitTitled(title, false, [&](Window) {
            ++count;
            return false;
        });
        return count;
    }

    int height(Window window)
    {
        XWindowAttributes attributes;
        return XGetWindowAttributes(m_display, window, &attributes) ? attributes.height : 0;
    }
    // Gives WINDOW the keyboard, as a click on it would, then types TEXT; "\t" and "\x1b" are the Tab
    // and Escape keys (Return does not press the window's default button: Tab to it and Space do).
    void type(Window window, const std::string& text)
    {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_display, window, &attributes))
            XWarpPointer(m_display, None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        press(text);
    }
    // Types TEXT to whichever window has the keyboard now, as the user goes on typing.
    void press(const std::string& text)
    {
        for (char c : text) {
            const KeySym symbol = c == '\t' ? XK_Tab : c == '\r' ? XK_Return : c == '\x1b' ? XK_Escape
                                                                                           : static_cast<KeySym>(c);
            const KeyCode code = XKeysymToKeycode(m_display, symbol);
            const bool shifted = XkbKeycodeToKeysym(m_display, code, 0, 0) != symbol;
            const KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
            if (shifted)
                m_fakeKey(m_display, shift, True, 0);
            m_fakeKey(m_display, code, True, 0);
            m_fakeKey(m_display, code, False, 0);
            if (shifted)
                m_fakeKey(m_display, shift, False, 0);
        }
        XFlush(m_display);
    }
    // The window's pixels as NAME.png under the screenshot folder, as the screen shows them there;
    // the path, or empty.
    std::string keepPicture(Window window, const std::string& name)
    {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, window, &attributes))
            return {};
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &x, &y, &child))
            return {};
        return nsh::test::keepScreenArea(wxRect(x, y, attributes.width, attributes.height), name);
    }

private:
    // The window's ancestor among the root's children.
    Window topOf(Window window)
    {
        for (;;) {
            Window rootWindow = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, window, &rootWindow, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == rootWindow)
                return window;
            window = parent;
        }
    }
    // The viewable window titled TITLE of this process or of another one (of the process PID when
    // it is not 0).
    Window windowTitled(const char* title, bool ownProcess, pid_t process = 0)
    {
        Window found = 0;
        visitTitled(title, ownProcess, [&](Window window) {
            if (process != 0 && pidOf(window) != process)
                return false;
            found = window;
            return true;
        });
        return found;
    }
    // Calls VISIT with each viewable window titled TITLE of this process (OWN_PROCESS) or of
    // others, until it returns true; true when it did.
    bool visitTitled(const char* title, bool ownProcess, const std::function<bool(Window)>& visit, Window under = 0,
                     int depth = 3)
    {
        Window rootWindow = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        bool stopped = false;
        if (!XQueryTree(m_display, under ? under : DefaultRootWindow(m_display), &rootWindow, &parent, &children,
                        &count))
            return false;
        for (unsigned i = 0; i < count && !stopped; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            const bool named = XFetchName(m_display, children[i], &name) && name && std::string(name) == title;
            if (name)
                XFree(name);
            if (named && (pidOf(children[i]) == getpid()) == ownProcess)
                stopped = visit(children[i]);
            else if (!named && depth > 1)
                stopped = visitTitled(title, ownProcess, visit, children[i], depth - 1);
        }
        if (children)
            XFree(children);
        return stopped;
    }
    using FakeKey = int (*)(::Display*, unsigned, int, unsigned long);
    pid_t pidOf(Window window)
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        const Atom property = XInternAtom(m_display, "_NET_WM_PID", False);
        if (XGetWindowProperty(m_display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
        return pid;
    }
    ::Display* m_display;
    XErrorHandler m_previousHandler = nullptr;
    void* m_xtst;
    FakeKey m_fakeKey = nullptr;
};

} // namespace roads
