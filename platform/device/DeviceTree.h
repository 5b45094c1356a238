// The machine's device tree as the programs see it: the present interfaces of a device-interface
// class, device instances with their identifiers and parents, and the properties of a device.
// Device instances are named by small numbers that stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::device {

using DevInst = uint32_t;

// One present interface: its interface path and the device instance that exposes it.
struct DeviceInterface {
    std::wstring path;
    DevInst devInst = 0;
};

// A snapshot of the present interfaces of one class, in the machine's order.
class DeviceInfoSet {
public:
    // Invalid when the machine cannot be reached.
    static DeviceInfoSet presentInterfaces(std::wstring_view interfaceClass);

    bool isValid() const { return m_valid; }
    size_t size() const { return m_interfaces.size(); }
    // False past the last interface.
    bool interfaceAt(size_t index, DeviceInterface& out) const;

private:
    bool m_valid = false;
    std::vector<DeviceInterface> m_interfaces;
};

enum class DeviceProperty {
    PhysicalDeviceObjectName, // "\Device\000000NN"
    FriendlyName,
};

// The device instance identifier ("USB\VID_3A5C&PID_1040\SERIAL"); false for an unknown number.
bool deviceInstanceId(DevInst devInst, std::wstring& instanceId);
// The parent device; false when the device has none or is no longer present.
bool parentDevice(DevInst devInst, DevInst& parent);
// A registry property of the device; false when the device has no such property or is gone.
bool deviceProperty(DevInst devInst, DeviceProperty property, std::wstring& value);
// The number that names a device instance in this process (the same number for every spelling
// of its identifier that differs only in case).
DevInst devInstOf(std::wstring_view instanceId);

} // namespace nsh::device
