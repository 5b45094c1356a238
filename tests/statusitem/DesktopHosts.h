// The desktop hosts a notification icon can meet, started by the tests on their own: a private
// session bus (dbus-daemon) with a StatusNotifierWatcher of the tests' own on it, which answers as
// a desktop's watcher does, keeps the items that register and reads an item's menu back through
// the dbusmenu interface; and an XEmbed system tray (trayer) on the test's display.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace nsh::test {

// A display (Xvfb) and a session bus (dbus-daemon) of this test process's own, made on first use
// and kept until the process ends: the toolkit keeps its display and the program keeps its bus
// connection for the life of the process. DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them.
class PrivateDesktop {
public:
    static PrivateDesktop& get();
    ~PrivateDesktop();
    bool isRunning() const { return !m_display.empty() && !m_address.empty(); }
    const std::string& busAddress() const { return m_address; }
    const std::string& display() const { return m_display; }

private:
    PrivateDesktop();
    std::string m_folder;
    pid_t m_xvfb = -1;
    pid_t m_bus = -1;
    std::string m_display;
    std::string m_address;
};

// One registered item: the bus name that registered it and the object path it gave.
struct RegisteredItem {
    std::string busName;
    std::string path;
};

// An entry of a menu as the desktop reads it: "label", "-" for a separator, "> label" for a
// submenu, children indented by two blanks.
using MenuShape = std::vector<std::string>;

class StatusNotifierWatcher {
public:
    // Owns org.kde.StatusNotifierWatcher on the bus at ADDRESS and serves it on its own thread;
    // a host is reported registered, as on a desktop whose panel shows the items.
    explicit StatusNotifierWatcher(const std::string& address);
    ~StatusNotifierWatcher();
    bool isServing() const { return m_serving; }
    std::vector<RegisteredItem> items() const;
    // Called on the serving thread when an item registers.
    void recordItem(RegisteredItem item);

private:
    void serve(const std::string& address);

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_serving{false};
    std::atomic<bool> m_started{false};
    mutable std::mutex m_mutex;
    std::vector<RegisteredItem> m_items;
};

// What the desktop's host asks of an item, each on a connection of its own (the caller's thread
// must not be the one whose loop answers). The item's "Menu" object path, or empty.
std::string itemMenuPath(const std::string& address, const RegisteredItem& item);
// The menu under PATH of the item, read with GetLayout; empty when it could not be read.
MenuShape readMenu(const std::string& address, const RegisteredItem& item, const std::string& path);
// Clicks the entry with that label (its first occurrence, submenus included); false when the
// menu has none or the call failed.
bool clickMenuEntry(const std::string& address, const RegisteredItem& item, const std::string& path,
                    const std::string& label);

// An XEmbed system tray (trayer) on the test's display, ended with the object; its output and
// errors in LOG.
class XembedTray {
public:
    XembedTray(const std::string& log);
    ~XembedTray();
    bool isRunning() const { return m_pid > 0; }
    // Waits until the tray manages the display's tray selection, as it announces to the root
    // window; false as soon as the tray program ends without doing so.
    bool waitUntilManaging();

private:
    pid_t m_pid = -1;
};

// Does a system tray own the display's tray selection?
bool xembedTrayOwned();

// The XEmbed clients docked in a tray on the display: windows that carry the XEmbed information,
// are mapped and sit inside another window (a client not docked is a child of the root).
int dockedXembedClients();
// Where they are on the display, in root coordinates.
struct DockedClient {
    unsigned long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
std::vector<DockedClient> dockedXembedClientPlaces();

// The tray's panel as the display shows it, saved as a PNG picture at PATH; false when there is
// no tray or the picture could not be written.
bool keepTrayPicture(const std::string& path);
// The part of the display at LEFT, TOP of that size, saved as a PNG picture at PATH.
bool keepScreenPicture(int left, int top, int width, int height, const std::string& path);

} // namespace nsh::test
