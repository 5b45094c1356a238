// The device nodes a drive brings into the machine's tree when it is attached: the bus device
// (USB device, FireWire unit, controller port), interface nodes of a composite device, the disk,
// and a HID interface; with instance identifiers, parents, friendly names and interface classes
// as Windows names them.
#pragma once

#include "simulator/MachineDescription.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::simulator {

struct DeviceNode {
    std::wstring instanceId;
    std::wstring parentId;       // empty for a root
    std::wstring interfaceClass; // empty: the node exposes no interface
    std::wstring friendlyName;   // empty: no such property
    std::wstring pdoName;        // empty: no such property
    std::string drive;           // the drive it belongs to, empty for the machine's own nodes
    enum class Role { Bus, Disk, Hid, Volume, Root } role = Role::Bus;
};

// "\\?\" + the instance identifier with "\" made "#" + "#" + the class. (The interface lists give the
// same path in lower case, as the device installer's interface details do.)
std::wstring interfacePath(const std::wstring& instanceId, const std::wstring& interfaceClass);

// The machine's own nodes that are always present (root hub, controllers, volume manager).
std::vector<DeviceNode> machineNodes();

// The nodes of one drive, the disk node last but one and the HID node last when there is one.
// pdoNumber names the disk's physical device object.
std::vector<DeviceNode> driveNodes(const DriveDescription& drive, uint32_t pdoNumber);

// The instance identifier of a volume on a drive at a byte offset.
std::wstring volumeInstanceId(const std::string& driveName, uint64_t offset);
// The volume GUID name "\\?\Volume{...}" of a drive's partition.
std::wstring volumeGuidName(const std::string& driveName, uint32_t partitionNumber);
// A stable 32-bit number made from a text (serials of volumes, parts of instance identifiers).
uint32_t stableHash(const std::string& text);

} // namespace nsh::simulator
