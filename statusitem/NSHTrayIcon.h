// The status item's icon in the desktop's notification area. Two backends show the same menu:
// an XEmbed system tray (wxTaskBarIcon) and a StatusNotifierItem (libayatana-appindicator3, loaded
// at run time, so the program runs without it). With neither host the program runs without an
// icon and says so once in its log.
#pragma once

#include "statusitem/NSHTrayMenu.h"

#include <functional>
#include <memory>
#include <string>

struct NSHTrayHandlers {
    // The menu as it is now; built when the menu is about to be shown (or kept up to date).
    std::function<NSHTrayMenu()> buildMenu;
    // An entry was chosen.
    std::function<void(int id)> command;
    // A double click on the icon.
    std::function<void()> activate;
};

class NSHTrayIcon {
public:
    enum Picture { kMainPicture, kBlinkPicture };
    virtual ~NSHTrayIcon() = default;
    virtual void setPicture(Picture picture) = 0;
    // The model changed: a backend whose menu lives on the desktop's side rebuilds it.
    virtual void menuChanged() {}
    // "xembed" or "statusnotifier".
    virtual const char* kind() const = 0;
};

class wxMenu;

// The entries into a toolkit menu, as the XEmbed tray shows them: each text as it stands (drive
// names and volume labels are no mnemonics).
void appendTrayMenuEntries(wxMenu& menu, const std::vector<NSHTrayMenuEntry>& entries);

// Is a StatusNotifierWatcher on the session bus?
bool statusNotifierWatcherPresent();
// Is an XEmbed system tray on the display?
bool xembedTrayPresent();

// The icon on whichever host the desktop offers, the tray first; null with neither.
std::unique_ptr<NSHTrayIcon> createTrayIcon(const std::string& tip, NSHTrayHandlers handlers);
std::unique_ptr<NSHTrayIcon> createXembedTrayIcon(const std::string& tip, NSHTrayHandlers handlers);
// Null when the library cannot be loaded.
std::unique_ptr<NSHTrayIcon> createStatusNotifierIcon(const std::string& tip, NSHTrayHandlers handlers);
