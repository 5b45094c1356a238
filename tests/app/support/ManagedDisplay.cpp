// ManagedDisplay: Xvfb and openbox as child processes, and the frame read with Xlib.
#include "app/support/ManagedDisplay.h"

#include "support/WaitFor.h"

#include <wx/toplevel.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nsh::test {

namespace {

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

// Starts the program with its output on /dev/null, or its output and error output in `log`;
// `keep` stays open in the child as descriptor 3. Everything the child uses is made before the
// fork: between the fork and the program's start the child only duplicates descriptors.
pid_t spawn(const std::vector<std::string>& argv, int keep = -1, const std::string& log = {})
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int errors = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t child = fork();
    if (child == 0) {
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        if (errors >= 0) {
            dup2(errors, 1);
            dup2(errors, 2);
        }
        if (keep >= 0 && keep != 3)
            dup2(keep, 3);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (null >= 0)
        close(null);
    if (errors >= 0)
        close(errors);
    return child;
}

void stop(pid_t& child)
{
    if (child <= 0)
        return;
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    child = -1;
}

// The display number Xvfb writes to its display descriptor once it accepts clients.
std::string readDisplayNumber(int fd)
{
    std::string number;
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, 20000) > 0) {
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    return number;
}

// Whether a window manager has taken the display: it names its check window on the root.
bool managerRunning()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            found = count == 1;
            XFree(data);
        }
    }
    XCloseDisplay(display);
    return found;
}

// Whether a client can open the display DISPLAY names.
bool acceptsClients()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

} // namespace

bool ManagedDisplay::windowManagerInstalled()
{
    return onPath("openbox") && onPath("Xvfb");
}

ManagedDisplay::ManagedDisplay()
{
    if (!windowManagerInstalled()) {
        failure = "openbox or Xvfb is not installed (scripts/setup installs both)";
        return;
    }
    if (const char* previous = std::getenv("DISPLAY")) {
        m_hadDisplay = true;
        m_previousDisplay = previous;
    }
    char log[] = "/tmp/nsh-openbox-XXXXXX";
    const int logFile = mkstemp(log);
    if (logFile >= 0)
        close(logFile);
    m_log = log;
    // A display whose server or manager ends while it starts is started again once, afresh: what
    // ended the first one is kept in the failure when the second ends too.
    const std::string first = start();
    if (first.empty())
        return;
    stopBoth();
    const std::string second = start();
    if (!second.empty()) {
        failure = "first start: " + first + "; second start: " + second;
        stopBoth();
    }
}

std::string ManagedDisplay::start()
{
    m_managerStatus.reset();
    // With servers starting side by side, a display whose number Xvfb reported has once refused
    // every client: the manager is started only on a display that has taken a client, and a server
    // whose display takes none is started again, without counting as the manager's start.
    std::string number;
    for (int server = 0; server < 3 && number.empty(); ++server) {
        if (server > 0)
            stop(m_server);
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return "no pipe for Xvfb's display number";
        m_server = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, pipeEnds[1]);
        close(pipeEnds[1]);
        number = readDisplayNumber(pipeEnds[0]);
        close(pipeEnds[0]);
        if (number.empty())
            return "Xvfb gave no display";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        if (!waitFor(acceptsClients, std::chrono::seconds(5)))
            number.clear();
    }
    if (number.empty())
        return "three Xvfb servers in turn gave a display that took no client";
    m_manager = spawn({"openbox", "--sm-disable"}, -1, m_log);
    // The wait ends as soon as the manager has taken the display or its process has ended.
    bool ended = false;
    const bool taken = waitFor([&] {
        ended = !managerEnded().empty();
        return ended || managerRunning();
    }, std::chrono::seconds(60));
    if (taken && !ended)
        return {};
    const std::string why = ended ? managerEnded() : "openbox still runs but has not taken it in 60 s";
    return "openbox did not take the display :" + number + ": " + why;
}

std::string ManagedDisplay::managerEnded() const
{
    if (!m_managerStatus) {
        int status = 0;
        if (m_manager > 0 && waitpid(m_manager, &status, WNOHANG) == 0)
            return {};
        // Reaped once: the status is kept for every later question.
        m_managerStatus = status;
    }
    std::ifstream in(m_log);
    const int status = *m_managerStatus;
    const std::string how = WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "status " + std::to_string(status);
    return "openbox ended (" + how + "), its output: \"" +
           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\"";
}

void ManagedDisplay::stopBoth()
{
    if (m_managerStatus)
        m_manager = -1;
    stop(m_manager);
    m_managerStatus.reset();
    stop(m_server);
}

ManagedDisplay::~ManagedDisplay()
{
    stopBoth();
    if (!m_log.empty())
        unlink(m_log.c_str());
    if (m_hadDisplay)
        setenv("DISPLAY", m_previousDisplay.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

bool pressKey(unsigned long keySymbol, bool control)
{
    using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
    static void* extension = dlopen("libXtst.so.6", RTLD_NOW);
    static auto fakeKey = extension ? reinterpret_cast<FakeKey>(dlsym(extension, "XTestFakeKeyEvent")) : nullptr;
    Display* display = fakeKey ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr)
        return false;
    const unsigned int key = XKeysymToKeycode(display, keySymbol);
    const unsigned int controlKey = XKeysymToKeycode(display, XK_Control_L);
    if (control)
        fakeKey(display, controlKey, True, CurrentTime);
    fakeKey(display, key, True, CurrentTime);
    fakeKey(display, key, False, CurrentTime);
    if (control)
        fakeKey(display, controlKey, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

namespace {

// The window's own X window, once the toolkit has made it.
Window clientOf(const wxTopLevelWindow* window)
{
    using WidgetWindow = void* (*)(void*);
    using SurfaceId = unsigned long (*)(void*);
    static auto widgetWindow = reinterpret_cast<WidgetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto surfaceId = reinterpret_cast<SurfaceId>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    void* surface = widgetWindow && window && window->GetHandle() ? widgetWindow(window->GetHandle()) : nullptr;
    return surface && surfaceId ? surfaceId(surface) : 0;
}

} // namespace

bool withdrawn(const wxTopLevelWindow* window)
{
    const Window client = clientOf(window);
    Display* display = client ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr)
        return false;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    const bool queried = XQueryTree(display, client, &root, &parent, &children, &count) != 0;
    if (children != nullptr)
        XFree(children);
    XWindowAttributes attributes{};
    const bool unmapped = XGetWindowAttributes(display, client, &attributes) && attributes.map_state == IsUnmapped;
    // The manager's last word on a window it lets go: its state withdrawn, or no state at all.
    bool stateWithdrawn = true;
    const Atom stateAtom = XInternAtom(display, "WM_STATE", True);
    Atom type = None;
    int format = 0;
    unsigned long count32 = 0, after = 0;
    unsigned char* data = nullptr;
    if (stateAtom != None &&
        XGetWindowProperty(display, client, stateAtom, 0, 2, False, stateAtom, &type, &format, &count32, &after,
                           &data) == Success &&
        data != nullptr) {
        stateWithdrawn = count32 == 0 || reinterpret_cast<const long*>(data)[0] == WithdrawnState;
        XFree(data);
    }
    XCloseDisplay(display);
    return queried && parent == root && unmapped && stateWithdrawn;
}

std::optional<wxRect> managedFrame(const wxTopLevelWindow* window)
{
    const Window client = clientOf(window);
    Display* display = client ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr)
        return std::nullopt;
    // The frame is the window manager's window that holds the client: its ancestor on the root.
    std::optional<wxRect> frame;
    XWindowAttributes attributes{};
    Window frameWindow = client;
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, frameWindow, &root, &parent, &children, &count))
            break;
        if (children != nullptr)
            XFree(children);
        if (parent == root || parent == 0)
            break;
        frameWindow = parent;
    }
    if (frameWindow != client && XGetWindowAttributes(display, client, &attributes) &&
        attributes.map_state == IsViewable && XGetWindowAttributes(display, frameWindow, &attributes))
        frame = wxRect(attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                       attributes.height + 2 * attributes.border_width);
    XCloseDisplay(display);
    return frame;
}

} // namespace nsh::test

namespace nsh::test {

namespace {

// The window's ancestor among the root's children (the manager's frame, or the window itself
// where no manager frames it); 0 when the display has no such window.
Window topOf(Display* display, Window window)
{
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return 0;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            return window;
        window = parent;
    }
}

} // namespace

bool stackedAbove(const wxTopLevelWindow* upper, const wxTopLevelWindow* lower)
{
    const Window upperClient = clientOf(upper);
    const Window lowerClient = clientOf(lower);
    Display* display = upperClient && lowerClient ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr)
        return false;
    const Window upperTop = topOf(display, upperClient);
    const Window lowerTop = topOf(display, lowerClient);
    // The root's children come bottom first.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int upperAt = -1, lowerAt = -1;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            if (children[i] == upperTop)
                upperAt = static_cast<int>(i);
            if (children[i] == lowerTop)
                lowerAt = static_cast<int>(i);
        }
    }
    if (children != nullptr)
        XFree(children);
    XCloseDisplay(display);
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
}

unsigned long displayWindow(const wxTopLevelWindow* window)
{
    return clientOf(window);
}

namespace {

int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

bool viewableOnDisplay(unsigned long window)
{
    Display* display = window ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr)
        return false;
    // A window destroyed meanwhile is an error of the request, not the end of the test.
    XSync(display, False);
    auto previous = XSetErrorHandler(ignoreError);
    XWindowAttributes attributes{};
    const bool viewable = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return viewable;
}

} // namespace nsh::test

namespace nsh::test {

bool giveKeyboard(const wxTopLevelWindow* window)
{
    const Window client = clientOf(window);
    Display* display = client ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr)
        return false;
    XSetInputFocus(display, client, RevertToParent, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

} // namespace nsh::test
