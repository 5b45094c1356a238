// What lies below the setup calls: the machine's device installer (devnodes, their properties and
// device keys, state changes), the kernel's driver services and control devices, and the few
// system facts a co-installer asks for. The simulated machine installs its own; tests install fakes.
#pragma once

#include "platform/registry/RegistryValue.h"
#include "platform/setup/SetupTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::setup {

class DeviceInstallerHost {
public:
    virtual ~DeviceInstallerHost() = default;

    // Devnodes of a setup class (its GUID text), only the present ones or every one known.
    virtual uint32_t classDevices(const std::wstring& classGuid, bool presentOnly, std::vector<DEVINST>& nodes) = 0;
    // The devnode of an instance id; ERROR_NO_SUCH_DEVINST when there is none.
    virtual uint32_t locate(const std::wstring& instanceId, DEVINST& node) = 0;
    virtual uint32_t instanceId(DEVINST node, std::wstring& id) = 0;
    // CR_ results: CR_NO_SUCH_DEVNODE at the root or for an unknown node.
    virtual uint32_t parent(DEVINST node, DEVINST& parent) = 0;
    virtual uint32_t nodeStatus(DEVINST node, uint32_t& status, uint32_t& problem) = 0;

    // A device registry property (SPDRP_ code): ERROR_INVALID_DATA when the device has none.
    virtual uint32_t getProperty(DEVINST node, uint32_t property, registry::Value& value) = 0;
    // Writes a property; a null value removes it.
    virtual uint32_t setProperty(DEVINST node, uint32_t property, const registry::Value* value) = 0;

    // Values of the device's hardware key; SUBKEY is a path below it ("" for the key itself).
    // ERROR_FILE_NOT_FOUND for a missing value.
    virtual uint32_t getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                       registry::Value& value) = 0;
    virtual uint32_t setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                       const registry::Value& value) = 0;
    virtual uint32_t deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name) = 0;

    // Carries out a state change (DICS_): the default handler, no co-installer is called. FLAGS receives DI_NEEDRESTART or DI_NEEDREBOOT when the change waits for a restart.
    virtual uint32_t changeState(DEVINST node, uint32_t stateChange, uint32_t scope, uint32_t hwProfile,
                                 uint32_t& flags) = 0;
    // The restart prompt; the machine records it.
    virtual void promptReboot() = 0;

    // Kernel driver services: start loads the driver, stop unloads it (refused while it filters a
    // disk), state is a SERVICE_ state. Windows error codes.
    virtual uint32_t startDriver(const std::wstring& service) = 0;
    virtual uint32_t stopDriver(const std::wstring& service) = 0;
    virtual uint32_t driverState(const std::wstring& service, uint32_t& state) = 0;

    // Device paths of the kernel ("\\.\NAME..."): open for read and write, control requests with
    // their answer bytes (OUT comes sized to the caller's output length and leaves with the answer's
    // length), close.
    virtual uint32_t openDevice(const std::wstring& path, uint64_t& handle) = 0;
    virtual uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                                   std::vector<uint8_t>& out) = 0;
    virtual void closeDevice(uint64_t handle) = 0;

    // Runs a driver package's INF installation (the shell's "Install" verb) and waits for it.
    virtual uint32_t installInf(const std::wstring& infPath) = 0;

    // The system the code runs on.
    virtual void windowsVersion(uint32_t& major, uint32_t& minor, uint32_t& build, std::wstring& servicePack) = 0;
    virtual uint16_t nativeArchitecture() = 0;
    // The folder that stands for the windows directory.
    virtual std::wstring windowsDirectory() = 0;

    // The debugger output and the thread's waits.
    virtual void debugOutput(const std::wstring& text) = 0;
    virtual void sleep(uint32_t milliseconds) = 0;
};

// The host the setup calls of this process go to; none installed makes every call fail with
// ERROR_NOT_SUPPORTED and drops debugger output.
void setDeviceInstallerHost(DeviceInstallerHost* host);
DeviceInstallerHost* deviceInstallerHost();

} // namespace nsh::setup
