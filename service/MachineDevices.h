// The machine's devices as the service reaches them: the present disk and HID interfaces from the
// device tree, and a drive's disk opened through device access. These are the frame's defaults.
#pragma once

#include "platform/device/DeviceHandle.h"
#include "service/DevicePresence.h"

class MachineDevicePresence : public DevicePresence {
public:
    std::vector<std::wstring> presentDiskInterfaces() override;
    std::vector<std::wstring> presentHidInterfaces() override;
};

// A disk opened for one command: control requests go to the device as they are. PATH, when
// given, names a disk whose open goes with the first request; its refusal is logged then.
class MachineOpenedDevice : public OpenedDevice {
public:
    explicit MachineOpenedDevice(nsh::device::DeviceHandle handle, std::string openingPath = {})
        : m_handle(std::move(handle)), m_openingPath(std::move(openingPath))
    {
    }
    bool control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                 uint32_t* error) override;
    bool lastControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                     uint32_t* error) override;

private:
    bool request(bool last, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned, uint32_t* error);
    void settle(bool ok, uint32_t failure, uint32_t* error);

    nsh::device::DeviceHandle m_handle;
    std::string m_openingPath;
};

// Opens with the most access the caller may have and shares every access, so that the volumes'
// own users and the other programs go on working while a command runs.
class MachineDeviceOpener : public DeviceOpener {
public:
    std::unique_ptr<OpenedDevice> openDevice(const std::string& path) override;
    std::unique_ptr<OpenedDevice> openDeviceForRequests(const std::string& path) override;
};
