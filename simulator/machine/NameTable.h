// The machine's object names: devices ("\Device\Harddisk1\DR1", "\Device\HarddiskVolume3") and
// symbolic links to them ("\GLOBAL??\E:", "\GLOBAL??\PhysicalDrive1", volume GUID names, interface
// paths, "\Device\Harddisk1\Partition1"). Names are matched without regard to case. A name
// resolves by following links on its longest known prefix (at a "\"), so a link may stand for a
// whole folder ("\DosDevices" is "\GLOBAL??"), until a device is reached; what follows the
// device's name is the rest, which the device's create() judges. Guarded by the machine lock.
#pragma once

#include "simulator/machine/DeviceLayer.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::simulator {

class NameTable {
public:
    struct Resolved {
        std::shared_ptr<DeviceLayer> device;
        std::wstring name; // the device's own name
        std::wstring rest; // what followed it, "" or starting with "\"
    };

    // The fixed links of the object manager: "\DosDevices" and "\??" are "\GLOBAL??", and
    // "\GLOBAL??\Global" is "\GLOBAL??" again.
    NameTable();

    // False when the name is taken (by a device or a link) or malformed.
    bool addDevice(const std::wstring& name, std::shared_ptr<DeviceLayer> device);
    bool addLink(const std::wstring& link, const std::wstring& target);
    // Removes a device or a link of that name (links to a removed device stay and fail to resolve,
    // as dangling links do).
    void remove(const std::wstring& name);
    // Removes every device and link whose target is this device.
    void removeDevice(const std::shared_ptr<DeviceLayer>& device);

    bool resolve(const std::wstring& name, Resolved& resolved) const;

    // A program's path in kernel form: "\\.\X" and "\\?\X" are "\GLOBAL??\X"; other paths as they
    // are.
    static std::wstring kernelName(std::wstring_view userPath);
    // "\DosDevices\X", "\??\X" and "\GLOBAL??\Global\X" written as "\GLOBAL??\X", so each link has
    // one spelling.
    static std::wstring canonical(std::wstring_view name);

    // Every name with what it is ("device" or the link's target), for status.
    std::vector<std::pair<std::wstring, std::wstring>> entries() const;

private:
    struct Entry {
        std::wstring name; // as given
        std::shared_ptr<DeviceLayer> device;
        std::wstring link;
    };
    static std::wstring key(std::wstring_view name);
    std::map<std::wstring, Entry> m_entries; // by upper-case name
};

} // namespace nsh::simulator
