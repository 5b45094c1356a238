// The StatusNotifierItem backend: libayatana-appindicator3 loaded when the icon is made, so the
// program neither links it nor needs it. Its menu lives on the desktop's side, so it is rebuilt
// from the model whenever the model or a drive's volumes change.
#include "statusitem/NSHTrayIcon.h"

#include "common/system/DebugLog.h"
#include "statusitem/NSHGtkCalls.h"
#include "statusitem/NSHTrayPictures.h"

#include <wx/app.h>

#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

// Shows the status item through an indicator library whose functions are looked up by name at run
// time. createStatusNotifierIcon checks the toolkit calls and the library, writes the two pictures
// to a temporary folder and hands library and folder to a StatusNotifierIcon, which removes the
// folder when it is destroyed. Model changes and chosen entries are both put off through
// wxTheApp->CallAfter, and each queued call holds the shared m_alive flag so that it does nothing
// once the icon is gone. A rebuild asks the handlers for the menu and makes new widgets only when
// its described lines differ from the last ones.
constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kIndicatorId = "nemro-storage-hub-status-item";
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator;

// A plain set of pointers with no destructor that closes the handle, so the local copy in
// createStatusNotifierIcon can go out of scope while the icon's copy stays usable.
struct Library {
    void* handle = nullptr;
    Indicator* (*newWithPath)(const char*, const char*, int, const char*) = nullptr;
    void (*setStatus)(Indicator*, int) = nullptr;
    void (*setMenu)(Indicator*, void*) = nullptr;
    void (*setIconFull)(Indicator*, const char*, const char*) = nullptr;
    void (*setTitle)(Indicator*, const char*) = nullptr;

    // F is taken from the member passed in, so the cast gives the symbol exactly that member's
    // signature. Nothing checks it against the library: each member's declaration must match the C
    // function it is looked up for.
    template <typename F>
    bool find(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(handle, name));
        return function != nullptr;
    }
    bool load()
    {
        // RTLD_NOW makes unresolved functions fail here, where null can be returned, and not at a
        // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
        // loaded afterwards.
        handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        // The chain stops at the first missing name. Pointers found before it stay set after
        // dlclose, so the functions may be called only when load returned true.
        if (find(newWithPath, "app_indicator_new_with_path") && find(setStatus, "app_indicator_set_status") &&
            find(setMenu, "app_indicator_set_menu") && find(setIconFull, "app_indicator_set_icon_full") &&
            find(setTitle, "app_indicator_set_title"))
            return true;
        dlclose(handle);
        handle = nullptr;
        return false;
    }
};

// The names carry no extension: writePictures adds ".png" for the files, while the indicator gets
// the bare name and the folder. Both sides must take the name from here or the picture is not
// found.
const char* pictureName(NSHTrayIcon::Picture picture)
{
    return picture == NSHTrayIcon::kBlinkPicture ? "nemro-storage-hub-blink" : "nemro-storage-hub";
}

class StatusNotifierIcon final : public NSHTrayIcon {
public:
    StatusNotifierIcon(Library library, std::filesystem::path pictures, const std::string& tip, NSHTrayHandlers handlers)
        : m_library(library), m_pictures(std::move(pictures)), m_handlers(std::move(handlers))
    {
        m_indicator = m_library.newWithPath(kIndicatorId, pictureName(kMainPicture), kCategoryApplicationStatus,
                                            m_pictures.c_str());
        m_library.setTitle(m_indicator, tip.c_str());
        m_library.setStatus(m_indicator, kStatusActive);
        rebuildMenu();
    }
    // The flag is cleared first. Queued calls hold their own shared reference to it, so they can
    // still read it after this object's memory is gone.
    ~StatusNotifierIcon() override
    {
        *m_alive = false;
        if (m_indicator)
            m_gtk->objectUnref(m_indicator);
        if (m_menu)
            m_gtk->objectUnref(m_menu);
        std::error_code error;
        // The error_code form ignores a folder that cannot be deleted, where the other form would
        // throw out of a destructor.
        std::filesystem::remove_all(m_pictures, error);
        // The library stays loaded: its types stay registered with the object system.
    }

    void setPicture(Picture picture) override { m_library.setIconFull(m_indicator, pictureName(picture), "Nemro Storage Hub"); }
    void menuChanged() override
    {
        // Several changes before the event loop runs again give one rebuild: the first call sets
        // the flag and queues, the next ones find it set and return.
        if (!m_rebuildQueued && wxTheApp) {
            m_rebuildQueued = true;
            wxTheApp->CallAfter([this, alive = m_alive] {
                if (!*alive)
                    return;
                // Cleared before the rebuild, so that a change reported while the menu is being
                // built queues another one.
                m_rebuildQueued = false;
                rebuildMenu();
            });
        }
    }
    const char* kind() const override { return "statusnotifier"; }

private:
    // The data of one item's signal connection: append allocates it, and the toolkit calls
    // freeActivation on it when the connection goes away.
    struct Activation {
        StatusNotifierIcon* icon;
        int id;
    };

    static void activated(void*, void* data)
    {
        auto* activation = static_cast<Activation*>(data);
        // Handled after the toolkit's signal has returned, since a command may rebuild the menu.
        StatusNotifierIcon* icon = activation->icon;
        // Icon and id are copied out of the record because a rebuild may destroy the item, and the
        // record with it, before the queued call runs.
        int id = activation->id;
        if (wxTheApp)
            wxTheApp->CallAfter([icon, id, alive = icon->m_alive] {
                if (*alive && icon->m_handlers.command)
                    icon->m_handlers.command(id);
            });
    }
    static void freeActivation(void* data, void*) { delete static_cast<Activation*>(data); }

    // Fills one menu level and calls itself for submenus. New GTK widgets start with a floating
    // reference that their parent takes over, so nothing is released here.
    void append(void* menu, const std::vector<NSHTrayMenuEntry>& entries)
    {
        for (const auto& entry : entries) {
            void* item = nullptr;
            if (entry.kind == NSHTrayMenuEntry::Separator) {
                item = m_gtk->separatorMenuItemNew();
            } else {
                item = m_gtk->menuItemNewWithLabel(entry.text.c_str());
                if (entry.kind == NSHTrayMenuEntry::Submenu) {
                    void* submenu = m_gtk->menuNew();
                    append(submenu, entry.children);
                    m_gtk->menuItemSetSubmenu(item, submenu);
                } else {
                    m_gtk->signalConnectData(item, "activate", reinterpret_cast<void (*)()>(&activated),
                                             new Activation{this, entry.id}, freeActivation, 0);
                }
            }
            m_gtk->menuShellAppend(menu, item);
        }
    }

    void rebuildMenu()
    {
        if (!m_handlers.buildMenu)
            return;
        NSHTrayMenu menu = m_handlers.buildMenu();
        std::vector<std::string> shape = menu.describe();
        // The lines hold ids, texts and nesting but not the records, so a change in a record alone
        // keeps the old widget. The test of m_menu lets the first build through whatever the lines
        // are.
        if (m_menu && shape == m_shape)
            return;
        m_shape = shape;
        void* widget = m_gtk->menuNew();
        append(widget, menu.entries);
        m_gtk->widgetShowAll(widget);
        // Turns the floating reference into one this object owns, which the next rebuild or the
        // destructor gives back.
        m_gtk->objectRefSink(widget);
        // The indicator gets the new menu before the old one is released, so it is not left
        // pointing at a menu this object has just let go.
        m_library.setMenu(m_indicator, widget);
        if (m_menu)
            m_gtk->objectUnref(m_menu);
        m_menu = widget;
    }

    Library m_library;
    const NSHGtkCalls* m_gtk = NSHGtkCalls::get();
    std::filesystem::path m_pictures;
    NSHTrayHandlers m_handlers;
    Indicator* m_indicator = nullptr;
    void* m_menu = nullptr;
    std::vector<std::string> m_shape;
    bool m_rebuildQueued = false;
    // Commands already queued find the icon gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The pictures as files in a private folder, where the desktop's host reads them by name.
std::filesystem::path writePictures()
{
    // mkdtemp writes the final name over the X characters, so it needs a string it can change. The
    // folder it makes is open to the current user only.
    std::string pattern = (std::filesystem::temp_directory_path() / "nsh-status-item.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return {};
    std::filesystem::path folder = pattern;
    for (auto picture : {NSHTrayIcon::kMainPicture, NSHTrayIcon::kBlinkPicture}) {
        auto file = folder / (std::string(pictureName(picture)) + ".png");
        wxBitmap bitmap;
        bitmap.CopyFromIcon(trayPicture(picture));
        if (!bitmap.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG))
            return {};
    }
    return folder;
}

} // namespace

std::unique_ptr<NSHTrayIcon> createStatusNotifierIcon(const std::string& tip, NSHTrayHandlers handlers)
{
    Library library;
    if (!NSHGtkCalls::get() || !library.load()) {
        // Said once: the item asks again while it has no icon.
        static bool told = false;
        // exchange returns the old value: false on the first failure, which logs, and true on
        // later ones, which stay silent.
        if (!std::exchange(told, true))
            logMessage("NSHStatusItem : %s cannot be loaded", kLibrary);
        return nullptr;
    }
    std::filesystem::path pictures = writePictures();
    if (pictures.empty()) {
        logMessage("NSHStatusItem : the icon pictures could not be written");
        return nullptr;
    }
    return std::make_unique<StatusNotifierIcon>(library, std::move(pictures), tip, std::move(handlers));
}
