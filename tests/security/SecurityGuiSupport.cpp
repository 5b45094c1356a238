// The security windows' test support.
#include "SecurityGuiSupport.h"

#include "panels/NSHMessageBox.h"
#include "security/NSHDialogEvent.h"

#include <wx/timer.h>

// Last: the X headers' macros (Success, None, Status) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <unistd.h>

namespace nsh::test {

DialogEventRecorder::DialogEventRecorder()
{
    for (const auto* type : {&NSH_EVT_DIALOG_FORCE, &NSH_EVT_DIALOG_RETRY, &NSH_EVT_DIALOG_CANCEL})
        Bind(*type, [this](wxCommandEvent& event) {
            events.push_back(std::to_string(event.GetEventType()) + "/" + std::to_string(event.GetId()) + "/"
                             + std::to_string(event.GetInt()));
        });
}

namespace {

// The box: a viewable top-level window of this process that is transient for another (the toolkit's
// message dialog for its parent).
Window findBox(Display* display)
{
    Window rootWindow = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &rootWindow, &parent, &children, &count))
        return 0;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    for (unsigned i = 0; i < count; ++i) {
        Window candidate = children[i];
        XWindowAttributes attributes;
        Window owner = 0;
        if (!XGetWindowAttributes(display, candidate, &attributes) ||
            attributes.map_state != IsViewable || !XGetTransientForHint(display, candidate, &owner) || owner == 0)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool ours = pidAtom != 0 &&
                    XGetWindowProperty(display, candidate, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                       &after, &data) == 0 &&
                    data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == getpid();
        if (data)
            XFree(data);
        if (ours)
            found = candidate; // the last mapped is on top
    }
    if (children)
        XFree(children);
    return found;
}

wxRect screenRect(Display* display, Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return wxRect(x, y, attributes.width, attributes.height);
}

// Watches for the box from inside its modal loop; pictures it once it has been drawn, then presses
// Return on it through the X test extension.
class BoxWatcher : public wxTimer {
public:
    BoxWatcher(wxTopLevelWindow* window, std::string name, std::vector<std::string>& pictures)
        : m_window(window), m_name(std::move(name)), m_pictures(pictures), m_display(XOpenDisplay(nullptr)),
          m_xtst(dlopen("libXtst.so.6", RTLD_NOW))
    {
        if (m_xtst)
            m_fakeKey = reinterpret_cast<FakeKey>(dlsym(m_xtst, "XTestFakeKeyEvent"));
    }
    ~BoxWatcher() override
    {
        Stop();
        if (m_display)
            XCloseDisplay(m_display);
        if (m_xtst)
            dlclose(m_xtst);
    }
    void Notify() override
    {
        if (!m_display || !m_fakeKey)
            return;
        const Window box = findBox(m_display);
        if (!box) {
            m_seen = 0;
            return;
        }
        // A few ticks with the box up: its first frame has been drawn.
        if (++m_seen < 4)
            return;
        m_seen = 0;
        const wxRect area = m_window->GetScreenRect().Union(screenRect(m_display, box)).Intersect(
            wxRect(0, 0, DisplayWidth(m_display, DefaultScreen(m_display)),
                   DisplayHeight(m_display, DefaultScreen(m_display))));
        m_pictures.push_back(keepScreenArea(area, m_name + "-" + std::to_string(m_pictures.size() + 1)));
        XSetInputFocus(m_display, box, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(m_display, XK_Return);
        m_fakeKey(m_display, code, True, 0);
        m_fakeKey(m_display, code, False, 0);
        XFlush(m_display);
    }

private:
    using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
    wxTopLevelWindow* m_window;
    std::string m_name;
    std::vector<std::string>& m_pictures;
    Display* m_display;
    void* m_xtst;
    FakeKey m_fakeKey = nullptr;
    int m_seen = 0;
};

} // namespace

std::vector<std::string> pictureRealBoxes(wxTopLevelWindow* window, const std::string& name,
                                          const std::function<void()>& action)
{
    std::vector<std::string> pictures;
    BoxWatcher watcher(window, name, pictures);
    setPanelMessageHandler(nullptr);
    watcher.Start(100);
    action();
    watcher.Stop();
    return pictures;
}

} // namespace nsh::test
