// The device interfaces present on the machine now, and access to a drive's disk.
#pragma once

#include <cstdint>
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
    // One control request: the input bytes go to the device as they are and its answer fills OUT
    // up to OUTSIZE (its length in RETURNED). False with the Windows error code in ERROR; a device
    // that takes no requests fails them with 1 (invalid function).
    virtual bool control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned, uint32_t* error)
    {
        (void)code, (void)in, (void)inSize, (void)out, (void)outSize;
        if (returned != nullptr)
            *returned = 0;
        if (error != nullptr)
            *error = 1;
        return false;
    }
    // The last request made of the device: the device may close along with it, and nothing is
    // asked of it afterwards. Without that, a plain control request.
    virtual bool lastControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             uint32_t* returned, uint32_t* error)
    {
        return control(code, in, inSize, out, outSize, returned, error);
    }
};

class DeviceOpener {
public:
    virtual ~DeviceOpener() = default;
    // The disk at PATH (UTF-8) opened with the most access allowed, shared; null when it cannot be
    // opened.
    virtual std::unique_ptr<OpenedDevice> openDevice(const std::string& path) = 0;
    // The same open made for requests that follow at once: it may go to the device with the
    // first of them, so a refused open fails that request instead of giving null.
    virtual std::unique_ptr<OpenedDevice> openDeviceForRequests(const std::string& path) { return openDevice(path); }
};
