// The private session bus, the watcher and the host's questions (sd-bus), and the XEmbed tray.
#include "statusitem/DesktopHosts.h"

#include "support/WaitFor.h"

#include <wx/image.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/Xlib.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a private X server and session bus, and plays the desktop's part for tray icons on both:
// a watcher that items register with over D-Bus, and a tray program that embeds icon windows.
// PrivateDesktop has to come first, because it sets the environment variables through which the X
// helpers and child programs find their display. The watcher serves on its own thread and shares
// its item list under a mutex. The menu helpers open a connection for each call, fetch the item's
// layout, and flatten it or click an entry in it. The X helpers likewise open and close the
// display within each call.
extern char** environ;

namespace nsh::test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Starts PROGRAM (found on the path) with ARGUMENTS, output and errors to LOG, and READY (when
// given) as its descriptor 3; the pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& log, int ready = -1, int readyOther = -1)
{
    // posix_spawnp wants writable strings, hence the copy. The words must not change once the
    // pointers into them are taken.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after descriptor 1 is opened on the log, so errors land in the same file as output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (ready >= 0) {
        // The pipe's other end may itself be descriptor 3: closed first, then READY put there.
        posix_spawn_file_actions_addclose(&actions, readyOther);
        // If the pipe is descriptors 3 (read) and 4 (write), 3 is closed in the child and 4 is
        // then copied onto it.
        posix_spawn_file_actions_adddup2(&actions, ready, 3);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the program to end, so no zombie is left behind. The guard matters: kill would take 0
// as the caller's whole process group and -1 as every process it may signal.
void endProgram(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The address and the bus-client flag must be set before the start. The flag makes sd-bus greet
// the daemon and obtain a unique name, without which the daemon would not route calls. A failed
// step releases the half-made bus and gives null.
sd_bus* connect(const std::string& address)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// Owns one bus connection for a scope. The bus is null when connecting failed, so users test it
// first; closing flushes queued messages before they could be lost.
struct Connection {
    explicit Connection(const std::string& address) : bus(connect(address)) {}
    ~Connection()
    {
        if (bus)
            sd_bus_flush_close_unref(bus);
    }
    sd_bus* bus;
};

// Runs on the watcher's thread, from sd_bus_process, with the watcher as self. A sender :1.5 that
// passes /a/b is recorded as :1.5 with path /a/b, while one that passes a bus name gets the
// standard path. A negative return becomes an error reply.
int onRegisterItem(sd_bus_message* message, void* self, sd_bus_error*)
{
    const char* service = nullptr;
    if (sd_bus_message_read(message, "s", &service) < 0)
        return -EINVAL;
    const char* sender = sd_bus_message_get_sender(message);
    RegisteredItem item;
    // An item gives its object path (its bus name is the sender) or its bus name.
    if (service[0] == '/') {
        item.busName = sender ? sender : "";
        item.path = service;
    } else {
        item.busName = service;
        item.path = "/StatusNotifierItem";
    }
    // Recorded before the signal goes out, so a listener that reads the item list in response
    // finds the new item there.
    static_cast<StatusNotifierWatcher*>(self)->recordItem(item);
    sd_bus* bus = sd_bus_message_get_bus(message);
    std::string registered = item.busName + item.path;
    sd_bus_emit_signal(bus, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered", "s", registered.c_str());
    return sd_bus_reply_method_return(message, "");
}

// Only acknowledges the host: nothing needs recording, because the property below reports a host
// as present in any case.
int onRegisterHost(sd_bus_message* message, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(message, "");
}

// Works on a copy of the list, so the mutex is not held while the reply is built. After a failed
// append the result stays negative and the remaining items are passed over.
int getItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*)
{
    int result = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& item : static_cast<StatusNotifierWatcher*>(self)->items()) {
        std::string name = item.busName + item.path;
        if (result >= 0)
            result = sd_bus_message_append(reply, "s", name.c_str());
    }
    return result < 0 ? result : sd_bus_message_close_container(reply);
}

int getHostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", 1);
}

int getProtocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "i", 0);
}

// sd-bus refers to this table for as long as the object is registered, so it must outlive the
// slot. The unprivileged flag lets ordinary clients call the methods.
const sd_bus_vtable kWatcherTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", getItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", getHostRegistered, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", getProtocolVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
    SD_BUS_VTABLE_END,
};

// One node of a dbusmenu layout.
struct MenuNode {
    int id = 0;
    // A property missing from the layout leaves its string empty, so an entry with no type and no
    // children-display is taken as an ordinary one.
    std::string label;
    std::string type;
    std::string childrenDisplay;
    std::vector<MenuNode> children;
};

// Reads one "(ia{sv}av)" layout node at the message's position.
bool readNode(sd_bus_message* m, MenuNode& node)
{
    // A message is read strictly forwards: the id, then the property map, then the children. Each
    // container must be read to its end and left before the next can be entered.
    if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0 || sd_bus_message_read(m, "i", &node.id) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return false;
        // Stays null for properties not kept here. Their values must still be skipped, since
        // leaving an entry with unread contents is an error.
        std::string* target = nullptr;
        std::string name = key;
        if (name == "label")
            target = &node.label;
        else if (name == "type")
            target = &node.type;
        else if (name == "children-display")
            target = &node.childrenDisplay;
        const char* contents = nullptr;
        // Looks inside the variant before entering it, so a wanted key with a value that is not a
        // string is skipped instead of failing the whole layout.
        if (target && sd_bus_message_peek_type(m, nullptr, &contents) > 0 && contents && std::string(contents) == "s") {
            const char* value = nullptr;
            if (sd_bus_message_enter_container(m, 'v', "s") < 0 || sd_bus_message_read(m, "s", &value) < 0 ||
                sd_bus_message_exit_container(m) < 0)
                return false;
            *target = value;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(m) < 0)
            return false;
    }
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_enter_container(m, 'a', "v") < 0)
        return false;
    // Each child is the same structure wrapped in a variant. The recursive call stops right behind
    // the structure, which lets the variant be left.
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
        MenuNode child;
        if (!readNode(m, child) || sd_bus_message_exit_container(m) < 0)
            return false;
        node.children.push_back(std::move(child));
    }
    // Leaves the children's array, then the node itself; both must have been read to the end.
    return sd_bus_message_exit_container(m) >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// Gives nothing when the call fails or the reply does not have the expected shape, so callers
// never see half a tree.
std::optional<MenuNode> readLayout(sd_bus* bus, const RegisteredItem& item, const std::string& path)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<MenuNode> root;
    // Asks from the root entry 0, to unlimited depth (-1), with an empty list of property names,
    // which means all of them.
    if (sd_bus_call_method(bus, item.busName.c_str(), path.c_str(), kMenuInterface, "GetLayout", &error, &reply, "iias",
                           0, -1, 0) >= 0) {
        // The revision is not used, but it precedes the layout and has to be read to get there.
        uint32_t revision = 0;
        MenuNode node;
        if (sd_bus_message_read(reply, "u", &revision) >= 0 && readNode(reply, node))
            root = std::move(node);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return root;
}

// Writes one line per entry, two spaces deeper for each submenu. An entry Open, a separator and a
// submenu More holding Quit become "Open", "-", "> More" and "  Quit".
void shapeInto(const std::vector<MenuNode>& nodes, const std::string& indent, MenuShape& shape)
{
    for (const auto& node : nodes) {
        if (node.type == "separator") {
            shape.push_back(indent + "-");
        } else if (node.childrenDisplay == "submenu") {
            shape.push_back(indent + "> " + node.label);
            shapeInto(node.children, indent + "  ", shape);
        } else {
            shape.push_back(indent + node.label);
        }
    }
}

// Searches depth first, so of equal labels the first in menu order wins. Separators and submenu
// titles are never returned, though a submenu's entries are searched. The result points into the
// given tree and is valid only while that lives.
const MenuNode* findLabel(const std::vector<MenuNode>& nodes, const std::string& label)
{
    for (const auto& node : nodes) {
        if (node.type != "separator" && node.childrenDisplay != "submenu" && node.label == label)
            return &node;
        if (const MenuNode* found = findLabel(node.children, label))
            return found;
    }
    return nullptr;
}

} // namespace

// The desktop starts on the first call and ends at program exit. Later calls get the same one,
// even if its start failed part-way.
PrivateDesktop& PrivateDesktop::get()
{
    static PrivateDesktop desktop;
    return desktop;
}

// Each step needs the one before it, and a failure returns with the later ones undone: without a
// display no session bus is started either.
PrivateDesktop::PrivateDesktop()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "nsh-desktop.XXXXXX").string();
    // mkdtemp fills in the pattern in place. The folder is remembered only once it exists, as the
    // destructor deletes whatever is named there.
    if (!mkdtemp(pattern.data()))
        return;
    m_folder = pattern;
    // Xvfb names its display on the pipe once it accepts clients.
    int ready[2];
    if (pipe(ready) != 0)
        return;
    m_xvfb = spawnProgram({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                          m_folder + "/xvfb.log", ready[1], ready[0]);
    // This process must give up its write end; otherwise the read below would never see the end of
    // the pipe if Xvfb died without writing.
    close(ready[1]);
    std::string number;
    char c = 0;
    // Reads up to the newline: "99" followed by a newline gives display :99. Should Xvfb end
    // early, the number stays empty.
    while (m_xvfb > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (number.empty())
        return;
    m_display = ":" + number;
    setenv("DISPLAY", m_display.c_str(), 1);

    std::string socket = m_folder + "/session-bus";
    m_bus = spawnProgram({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                         m_folder + "/session-bus.log");
    // The socket file shows that the daemon is listening. Until then the address is neither stored
    // nor put in the environment.
    if (m_bus > 0 && waitFor([&] { return std::filesystem::exists(socket); })) {
        m_address = "unix:path=" + socket;
        setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
}

// The programs are ended before the folder goes, because their logs and the bus socket are in it.
// The error code overload keeps a failed removal from throwing out of a destructor.
PrivateDesktop::~PrivateDesktop()
{
    endProgram(m_bus);
    endProgram(m_xvfb);
    if (!m_folder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
    }
}

// Returns once the thread has tried to take the name, so items started afterwards find the
// watcher. Started is set on failure too; whether it worked is in m_serving.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address)
{
    m_thread = std::thread([this, address] { serve(address); });
    waitFor([&] { return m_started.load(); });
}

// The thread uses this object, so it must have ended before the members go. An idle thread notices
// the request within about 50 ms.
StatusNotifierWatcher::~StatusNotifierWatcher()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

// Returns a copy, because the watcher's thread may add to the list at any moment.
std::vector<RegisteredItem> StatusNotifierWatcher::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

void StatusNotifierWatcher::recordItem(RegisteredItem item)
{
    // An item that registers again (the library does when the watcher appears) is kept once.
    std::lock_guard lock(m_mutex);
    for (const auto& known : m_items)
        if (known.busName == item.busName && known.path == item.path)
            return;
    m_items.push_back(std::move(item));
}

void StatusNotifierWatcher::serve(const std::string& address)
{
    Connection connection(address);
    sd_bus_slot* slot = nullptr;
    // The object is published before the name is requested, so a client that reacts to the name
    // finds it already answering. m_serving is set ahead of m_started, which the constructor waits
    // for.
    bool ok = connection.bus &&
              sd_bus_add_object_vtable(connection.bus, &slot, kWatcherPath, kWatcherName, kWatcherTable, this) >= 0 &&
              sd_bus_request_name(connection.bus, kWatcherName, 0) >= 0;
    m_serving = ok;
    m_started = true;
    // The wait ends on traffic; its bound only lets the thread see the request to stop.
    while (ok && !m_stop) {
        int processed = sd_bus_process(connection.bus, nullptr);
        if (processed < 0)
            break;
        // A positive result means more may be queued, so the loop goes straight round. Only 0
        // leads to the wait, given in microseconds: 50 ms.
        if (processed == 0)
            sd_bus_wait(connection.bus, 50 * 1000);
    }
    sd_bus_slot_unref(slot);
}

// Asks the item for its Menu property, an object path. An empty string stands for any failure.
std::string itemMenuPath(const std::string& address, const RegisteredItem& item)
{
    Connection connection(address);
    if (!connection.bus)
        return {};
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string path;
    // Points into the reply, so it is copied to path before the reply is released.
    const char* value = nullptr;
    if (sd_bus_get_property(connection.bus, item.busName.c_str(), item.path.c_str(), kItemInterface, "Menu", &error,
                            &reply, "o") >= 0 &&
        sd_bus_message_read(reply, "o", &value) >= 0)
        path = value;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return path;
}

// The root entry is a mere container and is left out. A failed read and an empty menu both give an
// empty shape.
MenuShape readMenu(const std::string& address, const RegisteredItem& item, const std::string& path)
{
    Connection connection(address);
    if (!connection.bus)
        return {};
    auto root = readLayout(connection.bus, item, path);
    MenuShape shape;
    if (root)
        shapeInto(root->children, "", shape);
    return shape;
}

// Reads the layout anew to turn the label into the item's current id, then sends that id in a
// clicked event with dummy data and a zero timestamp. True means that the item answered without an
// error, not that the action has finished.
bool clickMenuEntry(const std::string& address, const RegisteredItem& item, const std::string& path,
                    const std::string& label)
{
    Connection connection(address);
    if (!connection.bus)
        return false;
    auto root = readLayout(connection.bus, item, path);
    const MenuNode* entry = root ? findLabel(root->children, label) : nullptr;
    if (!entry)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call_method(connection.bus, item.busName.c_str(), path.c_str(), kMenuInterface, "Event",
                                    &error, nullptr, "isvu", entry->id, "clicked", "i", 0, 0u);
    sd_bus_error_free(&error);
    return result >= 0;
}

XembedTray::XembedTray(const std::string& log)
{
    // A tray of an earlier test on this display owns the selection until the server has seen its
    // program end; a tray started before that finds another one running and manages nothing.
    if (!waitFor([] { return !xembedTrayOwned(); }))
        return;
    m_pid = spawnProgram({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--transparent", "false"},
                         log);
}

XembedTray::~XembedTray()
{
    endProgram(m_pid);
}

// Blocks without a time limit until the tray owns the selection or its program ends; only the
// first gives true.
bool XembedTray::waitUntilManaging()
{
    if (m_pid <= 0)
        return false;
    Display* display = XOpenDisplay(nullptr);
    // A pidfd becomes readable when the process ends, which lets one poll watch both the tray
    // program and the X connection.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    if (!display || ended < 0) {
        if (display)
            XCloseDisplay(display);
        return false;
    }
    // Listening first, then looking: an announcement made in between is seen either way.
    Window root = DefaultRootWindow(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    Atom selection = XInternAtom(display, name.c_str(), False);
    Atom manager = XInternAtom(display, "MANAGER", False);
    XSelectInput(display, root, StructureNotifyMask);
    XSync(display, False);
    bool managing = XGetSelectionOwner(display, selection) != None;
    while (!managing) {
        // Events that Xlib has already read from the socket are invisible to poll, so its queue is
        // emptied before sleeping.
        while (!managing && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // A new manager announces itself to the root window with this message, and its second
            // data word names the selection taken.
            managing = event.type == ClientMessage && event.xclient.message_type == manager &&
                       static_cast<Atom>(event.xclient.data.l[1]) == selection;
        }
        if (managing)
            break;
        // Sleeps until the server sends something or the tray program ends.
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {ended, POLLIN, 0}};
        // An interrupted poll leaves revents at 0, so the loop simply looks again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN)
            break;
    }
    close(ended);
    XCloseDisplay(display);
    return managing;
}

bool xembedTrayOwned()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    bool owned = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
    XCloseDisplay(display);
    return owned;
}

int dockedXembedClients()
{
    return static_cast<int>(dockedXembedClientPlaces().size());
}

// Walks the whole window tree and lists the embedded icons with their size and place on the
// screen.
std::vector<DockedClient> dockedXembedClientPlaces()
{
    std::vector<DockedClient> docked;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return docked;
    // With True the atom is looked up but not created. None means no client has used it on this
    // server, so no window can carry the property.
    Atom info = XInternAtom(display, "_XEMBED_INFO", True);
    Window root = DefaultRootWindow(display);
    std::function<void(Window, Window)> visit = [&](Window window, Window parent) {
        // A direct child of the root is a top-level window, so an icon there has not been embedded
        // yet and is not counted.
        if (info != None && window != root && parent != root) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XWindowAttributes attributes{};
            // The call also succeeds when the property is absent, which shows as type None.
            // IsViewable further requires that the window and all its ancestors are mapped.
            if (XGetWindowProperty(display, window, info, 0, 2, False, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success &&
                type != None && XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state == IsViewable) {
                DockedClient client{window, 0, 0, attributes.width, attributes.height};
                Window child = 0;
                // A window's own position is relative to its parent, so its corner is translated
                // to root coordinates.
                XTranslateCoordinates(display, window, root, 0, 0, &client.x, &client.y, &child);
                docked.push_back(client);
            }
            if (data)
                XFree(data);
        }
        Window rootReturn = 0, parentReturn = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, window, &rootReturn, &parentReturn, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i)
                visit(children[i], window);
            if (children)
                XFree(children);
        }
    };
    visit(root, None);
    XCloseDisplay(display);
    return docked;
}

// Finds the panel, turns its corner into screen coordinates and has keepScreenPicture copy that
// part of the screen. False if there is no panel or the picture cannot be saved.
bool keepTrayPicture(const std::string& path)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window root = DefaultRootWindow(display);
    // The tray's panel: trayer's top-level window named "panel".
    Window panel = 0;
    std::function<void(Window)> find = [&](Window window) {
        char* name = nullptr;
        if (!panel && XFetchName(display, window, &name) && name) {
            if (std::string(name) == "panel")
                panel = window;
            XFree(name);
        }
        Window rootReturn = 0, parentReturn = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        // Testing panel here and in the loop ends the search at the first match, depth first.
        if (!panel && XQueryTree(display, window, &rootReturn, &parentReturn, &children, &n)) {
            for (unsigned int i = 0; i < n && !panel; ++i)
                find(children[i]);
            if (children)
                XFree(children);
        }
    };
    find(root);
    bool kept = false;
    XWindowAttributes attributes{};
    if (panel && XGetWindowAttributes(display, panel, &attributes) && attributes.width > 0 && attributes.height > 0) {
        int left = 0, top = 0;
        Window child = 0;
        XTranslateCoordinates(display, panel, root, 0, 0, &left, &top, &child);
        kept = keepScreenPicture(left, top, attributes.width, attributes.height, path);
    }
    XCloseDisplay(display);
    return kept;
}

// Copies from the root window, so windows lying in the rectangle are in the picture. The rectangle
// must be within the screen, or the X server answers with an error.
bool keepScreenPicture(int left, int top, int width, int height, const std::string& path)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool kept = false;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, width, height, AllPlanes, ZPixmap)) {
        wxImage picture(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                // Takes pixels as 0xRRGGBB, which fits the 24-bit screen Xvfb is started with:
                // 0x3366CC gives 51, 102, 204.
                picture.SetRGB(x, y, (pixel >> 16) & 255, (pixel >> 8) & 255, pixel & 255);
            }
        XDestroyImage(image);
        // Saving works only if wxWidgets' PNG handler has been registered beforehand; otherwise it
        // returns false.
        kept = picture.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
    }
    XCloseDisplay(display);
    return kept;
}

} // namespace nsh::test
