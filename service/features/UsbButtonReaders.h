// How the USB drives' front buttons are read: the zephyr drives through the bridge library's
// ATACBExecute on the bridge's drive letter, the combo drives with a button through command sector
// group 20h. A read that fails in any way reads as not held.
#pragma once

#include "platform/device/MachineTopology.h"

#include <mutex>
#include <optional>
#include <string>

class DeviceOpener;
class JMicronLibrary;

class ZephyrButtonReader {
public:
    // DEVICE_ID is the operator's device id: for a zephyr drive, the bridge's serial number.
    ZephyrButtonReader(const JMicronLibrary& library, std::string devicePath, std::string deviceId);

    // Appends the drive letter of every entry of the library's lists whose product, vendor and
    // serial are the drive's; entries from index 27 on have no letter.
    void findBridgeDrive();
    // The 24-byte block (1, 2 and FFh in byte 19) on the first letter; held when the answer's low
    // three bits are 7. Looks the letter up first when there is none yet.
    bool readButton();
    // False while the drive has no letter and the machine's disks and letters are still those the
    // last lookup saw: the button cannot be read, and a read would only look again and find none.
    // Any thread.
    bool mayRead() const;
    // True when the last lookup read the library's lists and found no letter of the drive's. Any
    // thread.
    bool lacksDriveLetter() const;

    const std::string& driveLetters() const { return m_driveLetters; }

private:
    // False when the library's lists could not be read.
    bool appendBridgeLetters();

    const JMicronLibrary& m_library;
    std::string m_devicePath;
    std::string m_deviceId;
    std::string m_driveLetters;
    // The machine's topology when the last lookup found no letter; nothing once a letter is
    // known, or when the machine kept no stamp to tell by.
    mutable std::mutex m_letterlessLock;
    std::optional<nsh::device::TopologyStamp> m_letterlessAt;
    bool m_letterless = false;
};

// Held exactly when the group 20h exchange in the Combo form succeeds and answer byte 16 is not 0.
bool readComboButton(DeviceOpener& opener, const std::string& devicePath);
