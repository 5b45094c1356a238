// The host detection, the choice of backend and the XEmbed tray's backend.
#include "statusitem/NSHTrayIcon.h"

#include "common/system/DebugLog.h"
#include "controls/NMLiteralLabel.h"
#include "statusitem/NSHGtkCalls.h"
#include "statusitem/NSHTrayPictures.h"

#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Finds out which notification area the desktop offers and makes the matching icon. createTrayIcon
// asks for an XEmbed tray first and turns to the session bus only without one; the result is null
// when neither host is there or the StatusNotifierItem icon cannot be made. The XEmbed icon fills
// a fresh popup menu from the handlers each time it is asked for one, and a chosen entry comes
// back as a menu event whose id goes to the command handler.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kSessionBus = 2;

// Does not override menuChanged: with the menu built at each opening there is no old one to
// refresh.
class XembedTrayIcon final : public NSHTrayIcon, private wxTaskBarIcon {
public:
    XembedTrayIcon(const std::string& tip, NSHTrayHandlers handlers) : m_tip(tip), m_handlers(std::move(handlers))
    {
        // Bound without an id, so one handler serves all entries, those in submenus included.
        Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
            if (m_handlers.command)
                m_handlers.command(event.GetId());
        });
        Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) {
            if (m_handlers.activate)
                m_handlers.activate();
        });
        // Comes after m_tip is set, since setPicture reads it.
        setPicture(kMainPicture);
    }
    ~XembedTrayIcon() override { RemoveIcon(); }

    void setPicture(Picture picture) override
    {
        // SetIcon sets picture and tooltip together, so the tip is passed again at each blink or
        // it would be lost.
        SetIcon(trayPicture(picture), wxString::FromUTF8(m_tip));
    }
    const char* kind() const override { return "xembed"; }

protected:
    // Built on each right click, as the desktop asks for it; the toolkit frees it after use.
    wxMenu* CreatePopupMenu() override
    {
        auto* menu = new wxMenu;
        if (m_handlers.buildMenu)
            appendTrayMenuEntries(*menu, m_handlers.buildMenu().entries);
        return menu;
    }

private:
    std::string m_tip;
    NSHTrayHandlers m_handlers;
};

} // namespace

void appendTrayMenuEntries(wxMenu& menu, const std::vector<NSHTrayMenuEntry>& entries)
{
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case NSHTrayMenuEntry::Separator:
            menu.AppendSeparator();
            break;
        case NSHTrayMenuEntry::Item:
            menu.Append(entry.id, literalLabel(entry.text));
            break;
        case NSHTrayMenuEntry::Submenu: {
            auto* submenu = new wxMenu;
            // The submenu is filled before it is attached; from then on the parent menu owns and
            // deletes it.
            appendTrayMenuEntries(*submenu, entry.children);
            menu.Append(entry.id, literalLabel(entry.text), submenu);
            break;
        }
        }
    }
}

bool statusNotifierWatcherPresent()
{
    // No session bus named and none at its usual place: nothing to ask (and none to start).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty address counts as none. With no address and XDG_RUNTIME_DIR set to /run/user/1000,
    // the socket looked for is /run/user/1000/bus.
    if ((!address || !*address) && (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus")))
        return false;
    const NSHGtkCalls* g = NSHGtkCalls::get();
    if (!g)
        return false;
    // The session bus connection is shared in the process and kept: the indicator library takes
    // the same connection, which must not be closing (its last reference dropped) while it does.
    static void* bus = nullptr;
    void* error = nullptr;
    // A failed attempt leaves the pointer null, so the next call tries to connect again.
    if (!bus)
        bus = g->busGetSync(kSessionBus, nullptr, &error);
    if (!bus) {
        if (error)
            g->errorFree(error);
        return false;
    }
    // The question goes to the bus daemon itself, so asking does not start a watcher. The call
    // blocks the caller for up to 2000 milliseconds.
    void* reply = g->connectionCallSync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g->variantNew("(s)", kWatcherName), nullptr, 0, 2000,
                                        nullptr, &error);
    bool present = false;
    if (reply) {
        // The "b" format writes a gboolean, which is as wide as an int; a bool here would be
        // overrun.
        int owned = 0;
        g->variantGet(reply, "(b)", &owned);
        present = owned != 0;
        g->variantUnref(reply);
    }
    // A failed or timed-out call leaves no reply but an error to free, and counts as no watcher.
    if (error)
        g->errorFree(error);
    return present;
}

bool xembedTrayPresent()
{
    return wxTaskBarIcon::IsAvailable();
}

std::unique_ptr<NSHTrayIcon> createXembedTrayIcon(const std::string& tip, NSHTrayHandlers handlers)
{
    return std::make_unique<XembedTrayIcon>(tip, std::move(handlers));
}

std::unique_ptr<NSHTrayIcon> createTrayIcon(const std::string& tip, NSHTrayHandlers handlers)
{
    if (xembedTrayPresent()) {
        logMessage("NSHStatusItem : icon in the system tray");
        return createXembedTrayIcon(tip, std::move(handlers));
    }
    if (statusNotifierWatcherPresent()) {
        if (auto icon = createStatusNotifierIcon(tip, handlers)) {
            logMessage("NSHStatusItem : icon as a StatusNotifierItem");
            return icon;
        }
    }
    return nullptr;
}
