// The device interfaces present on the machine now, and access to a drive's disk.
#pragma once

#include <memory>
#include <string>
#include <vector>

class DevicePresence {
public:
    virtual ~DevicePresence() = default;
    // Interface paths of every present disk, and of every present HID interface.
    virtual std::vector<std::wstring> presentDiskInterfaces() = 0;
    virtual std::vector<std::wstring> presentHidInterfaces() = 0;
};

// A drive's disk opened for one command; closed when destroyed.
class OpenedDevice {
public:
    virtual ~OpenedDevice() = default;
};

class DeviceOpener {
public:
    virtual ~DeviceOpener() = default;
    // The disk at PATH opened for reading and writing, shared; null when it cannot be opened.
    virtual std::unique_ptr<OpenedDevice> openDevice(const std::string& path) = 0;
};
