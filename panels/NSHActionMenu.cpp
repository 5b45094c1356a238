// The actions cache, the action menu's rules, a row's texts and the "Test" decision.
#include "panels/NSHActionMenu.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHText.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/LauncherClient.h"

namespace v = vocabulary;

namespace {

// Collects the launcher's actions into records, filters them by a drive's features into a menu,
// and works out the texts and icon for an assigned action. readActionRecords does the launcher
// calls and menuDeviceOf takes the drive's facts; buildActionMenu then needs only those two
// results and a label callback. actionShown works from the stored action and option alone, without
// the records. No function here changes shared state, so records and facts can be gathered
// separately before the menu is built.
struct NamedAction {
    const char* id;
    const char* name;
    const char* icon;
};
// Ids are matched byte for byte, and the last one's prefix differs in case from the others. Keep
// ids unique: actionDisplayName takes the first match, while the icon loop in actionShown keeps
// the last.
constexpr NamedAction kNamedActions[] = {
    {"com.Nemro.EventsActions.KoboldAssistant", "Kobold Backup Assistant", "KOBOLDBACKUPASSISTANT"},
    {"com.Nemro.EventsActions.KoboldBackupManagerHome", "Kobold Backup Manager Home", "KOBOLDBACKUPMANAGERPRO"},
    {"com.Nemro.EventsActions.KoboldBackupManagerPro", "Kobold Backup Manager Pro", "KOBOLDBACKUPMANAGERPRO"},
    {"com.Nemro.EventsActions.NemroBackup", "Nemro Backup", "NEMROBACKUP"},
    {kActionStorageHub, "Nemro Storage Hub", "NEMROSTORAGEHUB"},
};

constexpr int32_t kProductWithStandby = 0x103F;
// Both limits count characters before the "...", so a cut name shows up to 33 characters and a cut
// path 36.
constexpr size_t kNameLimit = 30;
constexpr size_t kPathLimit = 33;

// Decides which options actionShown passes to the label callback; a word missing from this list
// appears in the row as its raw text.
bool isMainProgramOption(const std::string& option)
{
    static const char* const kWords[] = {"ShowInfo",   "ShowShortcuts",    "ShowEncryption", "ShowEcoManagement",
                                         "LockUnlock", "StandbyImmediate", "MountUnmount"};
    for (const char* word : kWords)
        if (option == word)
            return true;
    return false;
}

// "Name "Open"": how an action without option is named.
std::string openText(const std::string& displayName)
{
    return displayName + " \"" + translateText("Open") + "\"";
}

// Cuts TEXT to LIMIT characters (UTF-8 sequences kept whole) followed by "...", keeping the full
// text as the tip; shorter texts stay as they are, without a tip.
void cutWithTip(const std::string& text, size_t limit, std::string& shown, std::string& tip)
{
    size_t characters = 0;
    size_t cut = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. In "é" (C3
        // A9) only C3 counts, so a cut falls on a lead byte and never inside a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        // The cut needs one character beyond the limit: with a limit of 30, a text of exactly 30
        // characters ends the loop uncut.
        if (characters == limit) {
            cut = i;
            break;
        }
        ++characters;
    }
    if (cut == text.size()) {
        shown = text;
        tip.clear();
        return;
    }
    shown = text.substr(0, cut) + "...";
    tip = text;
}

} // namespace

std::vector<NSHActionRecord> readActionRecords()
{
    std::vector<std::string> ids;
    launcherGetActionsList(ids);
    std::vector<NSHActionRecord> records;
    for (const std::string& id : ids) {
        NSHActionRecord record;
        record.id = id;
        std::string program;
        bool flag = false;
        if (launcherGetActionDetails(id, record.displayName, program, flag)) {
            record.description = program;
            record.enabled = flag;
        } else {
            // A failed call may have left text behind. The cleared name makes buildActionMenu
            // leave the action out, unless it is the custom one, which needs no name.
            record.displayName.clear();
        }
        // Without options the action becomes a plain entry instead of a submenu.
        if (!launcherGetActionOptions(id, record.options))
            record.options.clear();
        records.push_back(std::move(record));
    }
    return records;
}

NSHMenuDevice menuDeviceOf(const NSHDevice* device)
{
    NSHMenuDevice facts;
    // No drive gives the defaults: no features and no users, so offersOption refuses the options
    // tied to them and still allows the rest.
    if (!device)
        return facts;
    facts.encryptionFeatures = device->hasFeature(v::kLockFeatures) &&
                               device->hasFeature(v::kIdentificationFeatures) &&
                               device->hasFeature(v::kUserFeatures);
    facts.userCount = device->getUserCount();
    facts.ecoFeatures = device->hasFeature(v::kEcoManagementFeatures);
    facts.model = device->getModel();
    return facts;
}

bool offersOption(const std::string& option, const NSHMenuDevice& device)
{
    // Both need a user on the drive besides the features, so a drive with encryption but a user
    // count of 0 is offered neither.
    if (option == "LockUnlock" || option == "ShowEncryption")
        return device.encryptionFeatures && device.userCount > 0;
    if (option == "ShowEcoManagement")
        return device.ecoFeatures;
    if (option == kOptionStandbyImmediate)
        return device.ecoFeatures && device.model != "USB2.0";
    // Options without a rule are offered on every drive, so a new one that depends on a feature
    // needs its own test above.
    return true;
}

std::vector<NSHMenuItem> buildActionMenu(const std::vector<NSHActionRecord>& records, const NSHMenuDevice& device,
                                         const NSHOptionLabel& optionLabel)
{
    std::vector<NSHMenuItem> menu;
    for (const NSHActionRecord& record : records) {
        // Tested before the empty name, so the custom action stays in the menu even when its
        // details could not be read.
        if (record.id == kActionCustom) {
            menu.push_back({NSHMenuItem::Separator, "", "", "", {}});
            menu.push_back({NSHMenuItem::Custom, translateText("Custom..."), record.id, "", {}});
        } else if (record.displayName.empty()) {
            continue;
        } else if (!record.options.empty()) {
            NSHMenuItem submenu{NSHMenuItem::Submenu, record.displayName, record.id, "", {}};
            for (const std::string& option : record.options)
                if (offersOption(option, device))
                    submenu.items.push_back({NSHMenuItem::Entry, optionLabel(option), record.id, option, {}});
            // This entry carries an empty option, which actionShown later turns back into the same
            // "Open" text.
            if (record.enabled) {
                submenu.items.push_back({NSHMenuItem::Separator, "", "", "", {}});
                submenu.items.push_back({NSHMenuItem::Entry, openText(record.displayName), record.id, "", {}});
            }
            menu.push_back(std::move(submenu));
        } else {
            menu.push_back({NSHMenuItem::Entry, record.displayName, record.id, "", {}});
        }
    }
    return menu;
}

std::string actionDisplayName(const std::string& action)
{
    for (const NamedAction& named : kNamedActions)
        if (action == named.id)
            return named.name;
    return action;
}

NSHActionShown actionShown(const std::string& action, const std::string& option, const NSHOptionLabel& optionLabel)
{
    NSHActionShown shown;
    // An id outside the table leaves the icon empty, and the custom action is one of these.
    for (const NamedAction& named : kNamedActions)
        if (action == named.id)
            shown.icon = named.icon;
    if (action.empty())
        shown.icon = "PANEL-SHORTCUT";
    const std::string displayName = actionDisplayName(action);

    // The custom action comes first because its option is a path, not an option word.
    // "/home/user/Report.txt" gives the name "Open Report.txt" and itself as description, both
    // short enough to need no tip.
    if (action == kActionCustom) {
        shown.custom = true;
        // Paths are the machine's: the file name is what follows the last separator.
        size_t slash = option.find_last_of('/');
        std::string fileName = slash == std::string::npos ? option : option.substr(slash + 1);
        cutWithTip("Open " + fileName, kNameLimit, shown.name, shown.nameTip);
        cutWithTip(option, kPathLimit, shown.description, shown.descriptionTip);
    } else if (action.empty() && option.empty()) {
        shown.noAction = true;
        shown.name = translateText("No action");
        shown.description = translateText("Drag an item (file, folder, application, shortcut...) here to assign action.");
    } else if (option.empty()) {
        shown.name = openText(displayName);
        shown.description = displayName;
    } else {
        // Option words of other actions are shown as they are, without asking the callback.
        shown.name = isMainProgramOption(option) ? optionLabel(option) : option;
        shown.description = displayName;
    }
    return shown;
}

bool testSendsStandby(const std::string& action, const std::string& option, int32_t productId,
                      bool comboWithButton)
{
    // Action and option must both match exactly; after that either the product or the combo flag
    // is enough.
    return action == kActionStorageHub && option == kOptionStandbyImmediate &&
           (productId == kProductWithStandby || comboWithButton);
}
