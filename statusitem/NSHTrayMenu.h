// The status item's tray menu as data: built afresh from the device array controller on every
// right click (the volumes from lists kept up to date off the GUI thread), then shown by whichever icon backend the desktop has (the same entries in both).
// Plain code, so it is built and checked without a display.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class NSHDevice;
class NSHDeviceArrayController;

// What an entry with an id from 108 upward does.
enum TrayMenuAction {
    kTrayShowDevice = 0,
    kTrayOpenVolume = 1,
    kTrayOpenLockWindow = 2,
    kTrayOpenUnlockWindow = 3,
};

inline constexpr int kTrayFirstEntryId = 108;
inline constexpr int kTrayMainProgramId = 103;
inline constexpr int kTrayExitId = 100;

// The record attached to one entry.
class NSHStructDevice {
public:
    NSHStructDevice(std::string deviceId, std::string path, int action)
        : m_deviceId(std::move(deviceId)), m_path(std::move(path)), m_action(action)
    {
    }
    virtual ~NSHStructDevice() = default;
    const std::string& getDeviceId() const { return m_deviceId; }
    const std::string& getPath() const { return m_path; }
    int getAction() const { return m_action; }
    bool operator==(const NSHStructDevice& other) const = default;

private:
    std::string m_deviceId;
    std::string m_path;
    int m_action;
};

struct NSHTrayMenuEntry {
    enum Kind { Item, Separator, Submenu };
    Kind kind = Item;
    // Items and submenus; 0 for separators.
    int id = 0;
    std::string text;
    std::optional<NSHStructDevice> record;
    std::vector<NSHTrayMenuEntry> children;
};

struct NSHTrayMenu {
    std::vector<NSHTrayMenuEntry> entries;
    // The record of the item with that id, anywhere in the menu.
    const NSHStructDevice* findRecord(int id) const;
    // One line per entry, submenus indented: "108 Drive", "-", "113 > Drive" ... (tests and logs).
    std::vector<std::string> describe() const;
};

// One volume of a drive's disk: its root ("E:\") and the text its entry shows.
struct NSHMenuVolume {
    std::string root;
    std::string label;
    bool operator==(const NSHMenuVolume&) const = default;
};
// The volumes of a disk: how many volume paths it has, and the volumes in order up to the first
// that cannot be opened.
struct NSHVolumeListing {
    size_t pathCount = 0;
    std::vector<NSHMenuVolume> volumes;
    bool operator==(const NSHVolumeListing&) const = default;
};
using NSHVolumeLister = std::function<NSHVolumeListing(int diskNumber)>;
// Lists the volumes of several disks at once (every disk asked gets a listing, empty when it has
// no volume); it looks at STOP between two disks and ends early when it is set.
using NSHDisksLister =
    std::function<std::map<int, NSHVolumeListing>(const std::vector<int>& disks, const std::atomic<bool>& stop)>;
// The machine's volumes (the simulated machine's disks and letters) in one pass for all the disks
// asked: the volumes and the letters are each walked once, and not again while the machine's
// topology stays the same; only the labels are asked each time. Its cost grows with the volumes,
// not with their square.
NSHDisksLister machineDisksLister();
// A lister of one disk at a time, asked for each disk in turn.
NSHDisksLister eachDiskLister(NSHVolumeLister lister);

// The text a drive is shown by in the status item (its menu entry or submenu, the lock and unlock
// windows): its name or, without one, its model, serial number or id; when another drive the
// controller knows shows the same text, the drive's serial number (its id without one) follows in
// brackets, so that the two can be told apart.
std::string shownDriveName(const NSHDeviceArrayController* controller, const NSHDevice& device);

// The entry that locks or unlocks the drive exists for an encrypted drive with the lock, the
// identification and the user features.
bool hasLockEntry(const NSHDevice& device);

NSHTrayMenu buildTrayMenu(const NSHDeviceArrayController* controller, const NSHVolumeLister& volumes);
