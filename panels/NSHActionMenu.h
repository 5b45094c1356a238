// The event view's rules as plain code: the actions cache read from the launcher, the menu built
// from it for a drive, the texts a row shows for an action, and what "Test" does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class NSHDevice;

inline constexpr const char* kActionStorageHub = "com.nemro.EventsActions.storagehub";
inline constexpr const char* kActionCustom = "com.Nemro.EventsActions.CustomAction";
inline constexpr const char* kOptionStandbyImmediate = "StandbyImmediate";

// One action the launcher offers: id, options, display name, description and whether it can be
// opened without an option.
struct NSHActionRecord {
    std::string id;
    std::vector<std::string> options;
    std::string displayName;
    std::string description;
    bool enabled = false;
};

// Asks the launcher for its actions, then each one's details and options. It blocks while the
// launcher runs, so the windows call it on a worker; it touches nothing but the launcher.
std::vector<NSHActionRecord> readActionRecords();

// What the menu rules need to know of the event's drive, read on the GUI thread.
struct NSHMenuDevice {
    bool encryptionFeatures = false; // LockFeatures, IdentificationFeatures and UserFeatures
    int userCount = 0;
    bool ecoFeatures = false;
    std::string model;
};
NSHMenuDevice menuDeviceOf(const NSHDevice* device);
// Whether the drive is offered that option of an action.
bool offersOption(const std::string& option, const NSHMenuDevice& device);

struct NSHMenuItem {
    enum Kind { Entry, Separator, Custom, Submenu };
    Kind kind = Entry;
    std::string label;
    // What an entry stores as the event's action.
    std::string action;
    std::string option;
    std::vector<NSHMenuItem> items;
};
using NSHOptionLabel = std::function<std::string(const std::string& option)>;
// The action menu for the drive: the custom action as a separator and "Custom...", actions with
// options as submenus of the offered options (and "Name "Open"" when enabled), others as entries;
// actions without a display name are left out.
std::vector<NSHMenuItem> buildActionMenu(const std::vector<NSHActionRecord>& records, const NSHMenuDevice& device,
                                         const NSHOptionLabel& optionLabel);

// How a row shows the event's action.
struct NSHActionShown {
    std::string name;
    std::string nameTip;
    std::string description;
    std::string descriptionTip;
    // The picture for the action; empty keeps the one shown (an action this table does not know).
    std::string icon;
    bool noAction = false;
    bool custom = false;
};
NSHActionShown actionShown(const std::string& action, const std::string& option, const NSHOptionLabel& optionLabel);
// The display name of the five named actions, the id itself for any other.
std::string actionDisplayName(const std::string& action);

// "Test" of the main program's "StandbyImmediate" spins the drive down through the service, as its
// button press does, for the drives the service spins down: product 0x103F and the combo drive
// with a button. Every other action runs through the launcher.
bool testSendsStandby(const std::string& action, const std::string& option, int32_t productId,
                      bool comboWithButton);
