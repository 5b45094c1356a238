// The tray menu's two forms: flat for at most one ready drive, one submenu per drive from two.
#include "statusitem/NSHTrayMenu.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/MessageVocabulary.h"
#include "common/device/DeviceEnumeration.h"
#include "common/device/DriveControl.h"
#include "common/system/SystemUtilities.h"
#include "platform/device/MachineTopology.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace v = vocabulary;

namespace {

// Turns the controller's drives into menu entries and gathers the volumes shown under them.
// buildTrayMenu uses a fresh MenuBuilder, which skips drives that are not ready and hands out ids
// in the order entries are made, starting at kTrayFirstEntryId; the two closing entries have fixed
// ids. Each entry for a drive's action carries a record of device, path and action, which
// findRecord gets back from the id. The disk listers at the end answer for several disks at once,
// and machineDisksLister keeps the volume and letter paths between calls while the topology stamp
// stays equal.
constexpr uint32_t kDiskDeviceType = 7;

// "E:\" passes; ":\", the root of a volume without a letter, has two characters and fails on its
// length.
bool hasDriveLetter(const std::string& root)
{
    return root.size() >= 3 && root[0] != ':' && root[1] == ':';
}

// A drive that answers its name with an empty text (the combo drives) is told apart by its model,
// its serial number or, with neither, its id: an entry never has an empty text.
std::string deviceLabel(const NSHDevice& device)
{
    for (const std::string& text : {device.getName(), device.getModel(), device.getSerialNumber()})
        if (!text.empty())
            return text;
    return device.getId();
}

// Good for one build: m_nextId is not reset, and the lister is held by reference, so it must
// outlive the builder.
class MenuBuilder {
public:
    explicit MenuBuilder(const NSHVolumeLister& volumes) : m_volumes(volumes) {}

    // A null controller is allowed and gives just the two fixed entries.
    NSHTrayMenu build(const NSHDeviceArrayController* controller)
    {
        m_controller = controller;
        NSHTrayMenu menu;
        // Counted before the loop because the form must be known at the first drive: with one
        // ready drive out of three the menu is flat, with two each ready drive gets a submenu.
        int ready = controller ? controller->getReadyDeviceCount() : 0;
        for (int index = 0; controller && index < controller->getDeviceCount(); ++index) {
            const NSHDevice* device = controller->getDeviceAt(index);
            if (!device->isReady())
                continue;
            if (ready < 2)
                addFlat(menu.entries, *device);
            else
                addSubmenu(menu.entries, *device);
        }
        if (ready > 0)
            menu.entries.push_back(separator());
        menu.entries.push_back(fixed(kTrayMainProgramId, translateText("Nemro Storage Hub...")));
        menu.entries.push_back(fixed(kTrayExitId, translateText("Exit")));
        return menu;
    }

private:
    static NSHTrayMenuEntry separator() { return {NSHTrayMenuEntry::Separator, 0, {}, {}, {}}; }
    static NSHTrayMenuEntry fixed(int id, std::string text) { return {NSHTrayMenuEntry::Item, id, std::move(text), {}, {}}; }

    // Takes the next id at each call, so the order of the calls decides the numbering.
    NSHTrayMenuEntry item(std::string text, const NSHDevice& device, int action, std::string path = {})
    {
        return {NSHTrayMenuEntry::Item, m_nextId++, std::move(text), NSHStructDevice(device.getId(), std::move(path), action), {}};
    }

    NSHTrayMenuEntry lockEntry(const NSHDevice& device, bool indented)
    {
        bool locked = device.isLocked();
        std::string text = translateText(locked ? "Unlock device..." : "Lock device");
        if (indented)
            text = translateText("    ") + text;
        return item(std::move(text), device, locked ? kTrayOpenUnlockWindow : kTrayOpenLockWindow);
    }

    // A volume without a drive letter (its root is ":\") opens nothing: it is left out, and not
    // counted among the disk's volume paths either.
    NSHVolumeListing volumesOf(const NSHDevice& device)
    {
        NSHVolumeListing listing = m_volumes ? m_volumes(device.getDiskNumber()) : NSHVolumeListing{};
        // remove_if moves the kept volumes to the front in their order and returns the end of
        // them; what lies behind is the number to drop.
        auto letterless = std::remove_if(listing.volumes.begin(), listing.volumes.end(),
                                         [](const NSHMenuVolume& volume) { return !hasDriveLetter(volume.root); });
        // Done before the erase, which makes the iterator invalid. The minimum keeps the unsigned
        // count from wrapping: 3 paths with 1 letterless volume leave 2, and 1 path with 2
        // letterless volumes leaves 0.
        listing.pathCount -= std::min<size_t>(listing.pathCount, static_cast<size_t>(listing.volumes.end() - letterless));
        listing.volumes.erase(letterless, listing.volumes.end());
        return listing;
    }

    // With no submenu to hold them, a drive's entries follow its name, indented by spaces. A first
    // drive with a lock entry and one volume gives 108 for the name, 109 for the lock, a separator
    // and 110 for the volume.
    void addFlat(std::vector<NSHTrayMenuEntry>& entries, const NSHDevice& device)
    {
        entries.push_back(item(shownDriveName(m_controller, device), device, kTrayShowDevice));
        bool lock = hasLockEntry(device);
        if (lock)
            entries.push_back(lockEntry(device, true));
        NSHVolumeListing listing = volumesOf(device);
        // Tests the path count and not the list, which may be shorter when a volume could not be
        // opened.
        if (lock && listing.pathCount > 0)
            entries.push_back(separator());
        for (const auto& volume : listing.volumes)
            entries.push_back(item("    " + volume.label, device, kTrayOpenVolume, volume.root));
    }

    // Children are numbered before their submenu. A first drive with two volumes and no lock entry
    // gives 108 and 109 for the volumes, 110 for the closing item and 111 for the submenu.
    void addSubmenu(std::vector<NSHTrayMenuEntry>& entries, const NSHDevice& device)
    {
        NSHTrayMenuEntry submenu{NSHTrayMenuEntry::Submenu, 0, shownDriveName(m_controller, device), {}, {}};
        if (hasLockEntry(device)) {
            submenu.children.push_back(lockEntry(device, false));
            submenu.children.push_back(separator());
        }
        NSHVolumeListing listing = volumesOf(device);
        for (const auto& volume : listing.volumes)
            submenu.children.push_back(item(volume.label, device, kTrayOpenVolume, volume.root));
        if (listing.pathCount > 0)
            submenu.children.push_back(separator());
        // Has the same text as the fixed main program entry, but its own id and a record naming
        // this drive.
        submenu.children.push_back(item(translateText("Nemro Storage Hub..."), device, kTrayShowDevice));
        // The submenu itself takes the next id.
        submenu.id = m_nextId++;
        entries.push_back(std::move(submenu));
    }

    const NSHVolumeLister& m_volumes;
    const NSHDeviceArrayController* m_controller = nullptr;
    int m_nextId = kTrayFirstEntryId;
};

// Searches depth first and matches items only, so a submenu's id gives null, as do the fixed
// entries, which have no record. The pointer leads into the menu and is good only while that menu
// exists unchanged.
const NSHStructDevice* findIn(const std::vector<NSHTrayMenuEntry>& entries, int id)
{
    for (const auto& entry : entries) {
        if (entry.kind == NSHTrayMenuEntry::Item && entry.id == id)
            return entry.record ? &*entry.record : nullptr;
        if (const NSHStructDevice* found = findIn(entry.children, id))
            return found;
    }
    return nullptr;
}

// StatusNotifierIcon compares these lines to decide whether to rebuild its widgets, so anything
// left out of them is a change it will not notice.
void describeInto(const std::vector<NSHTrayMenuEntry>& entries, const std::string& indent, std::vector<std::string>& lines)
{
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case NSHTrayMenuEntry::Separator:
            lines.push_back(indent + "-");
            break;
        case NSHTrayMenuEntry::Item:
            lines.push_back(indent + std::to_string(entry.id) + " " + entry.text);
            break;
        case NSHTrayMenuEntry::Submenu:
            lines.push_back(indent + std::to_string(entry.id) + " > " + entry.text);
            describeInto(entry.children, indent + "  ", lines);
            break;
        }
    }
}

} // namespace

const NSHStructDevice* NSHTrayMenu::findRecord(int id) const
{
    return findIn(entries, id);
}

std::vector<std::string> NSHTrayMenu::describe() const
{
    std::vector<std::string> lines;
    describeInto(entries, "", lines);
    return lines;
}

// Looks at all the controller's drives, ready or not. Two drives called "Backup", one with serial
// A1 and one with no serial and id d2, become "Backup (A1)" and "Backup (d2)".
std::string shownDriveName(const NSHDeviceArrayController* controller, const NSHDevice& device)
{
    std::string label = deviceLabel(device);
    bool repeated = false;
    for (int index = 0; controller && index < controller->getDeviceCount() && !repeated; ++index) {
        const NSHDevice* other = controller->getDeviceAt(index);
        // The drive is told from the others by its address, so the caller must pass the
        // controller's own object: a copy would match its original and get brackets.
        repeated = other != &device && deviceLabel(*other) == label;
    }
    if (!repeated)
        return label;
    const std::string& serial = device.getSerialNumber();
    return label + " (" + (serial.empty() ? device.getId() : serial) + ")";
}

bool hasLockEntry(const NSHDevice& device)
{
    return device.hasFeature(v::kLockFeatures) && device.hasFeature(v::kIdentificationFeatures) &&
           device.hasFeature(v::kUserFeatures) && device.isEncryptionEnabled();
}

NSHTrayMenu buildTrayMenu(const NSHDeviceArrayController* controller, const NSHVolumeLister& volumes)
{
    return MenuBuilder(volumes).build(controller);
}

namespace {

// What one pass learnt of the machine's volumes and letters, kept while its topology stays the same.
struct MachineVolumes {
    // Held for a whole pass, label reads included, so calls that share these lists run one after
    // the other.
    std::mutex lock;
    // Empty means that the lists must be read again at the next pass.
    std::optional<nsh::device::TopologyStamp> stamp;
    std::vector<NumberedPath> volumes;
    std::vector<NumberedPath> letters;
};

} // namespace

NSHDisksLister machineDisksLister()
{
    // Shared because copying a std::function copies its closure: all copies of one lister then use
    // the same lists and mutex.
    auto kept = std::make_shared<MachineVolumes>();
    return [kept](const std::vector<int>& disks, const std::atomic<bool>& stop) {
        std::map<int, NSHVolumeListing> listings;
        std::lock_guard<std::mutex> guard(kept->lock);
        // The stamp is read before the walks it stands for; without one the machine is asked
        // every time.
        std::optional<nsh::device::TopologyStamp> stamp = nsh::device::topologyStamp();
        // If the topology changes during the walks, the older stamp is the one kept, so the next
        // pass finds a different one and walks again.
        if (!stamp || stamp != kept->stamp) {
            kept->volumes = numberedVolumePaths();
            kept->letters = numberedDriveLetters();
            // A volume that could not be asked (locked, going) may answer next time: what was
            // learnt is kept only when every one answered.
            auto answered = [](const NumberedPath& p) { return p.number.isValid(); };
            // all_of is true for an empty list, so a machine without volumes is remembered as
            // well.
            bool whole = std::all_of(kept->volumes.begin(), kept->volumes.end(), answered) &&
                         std::all_of(kept->letters.begin(), kept->letters.end(), answered);
            kept->stamp = whole ? stamp : std::nullopt;
        }
        for (int disk : disks) {
            // Disks not reached are absent from the result, which tells them from disks that were
            // asked and have no volumes.
            if (stop)
                break;
            // The index creates the empty listing before the number is checked, so a negative disk
            // number still gets its entry.
            NSHVolumeListing& listing = listings[disk];
            if (disk < 0)
                continue;
            for (const NumberedPath& volume : kept->volumes) {
                // The type is compared too, so that another kind of device with the same number is
                // not taken for this disk.
                if (volume.number.deviceType != kDiskDeviceType ||
                    volume.number.deviceNumber != static_cast<uint32_t>(disk))
                    continue;
                ++listing.pathCount;
                std::wstring letter;
                for (const NumberedPath& candidate : kept->letters) {
                    if (candidate.number.equals(volume.number)) {
                        letter = candidate.path;
                        break;
                    }
                }
                // Letter "E" gives "E:\"; no letter gives ":\", which hasDriveLetter turns down
                // when the menu is built.
                std::wstring root = letter + L":\\";
                // A volume without a letter has no label to ask for; the menu leaves it out.
                std::wstring label = letter.empty() ? std::wstring() : volumeLabelBackupName(root);
                // A volume with an empty label shows its root instead, so its entry still has a
                // text.
                listing.volumes.push_back({wideToUtf8(root), wideToUtf8(label.empty() ? root : label)});
            }
        }
        return listings;
    };
}

// The lister is called without a test, so it must not be an empty function; negative disk numbers
// are passed on to it as they are.
NSHDisksLister eachDiskLister(NSHVolumeLister lister)
{
    return [lister = std::move(lister)](const std::vector<int>& disks, const std::atomic<bool>& stop) {
        std::map<int, NSHVolumeListing> listings;
        for (int disk : disks) {
            if (stop)
                break;
            listings[disk] = lister(disk);
        }
        return listings;
    };
}
