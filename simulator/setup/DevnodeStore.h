// What the device installer needs of the machine's device tree: the devnodes with their instance
// ids, parents, presence and setup class, their registry properties and device-key values.
#pragma once

#include "platform/registry/RegistryValue.h"
#include "platform/setup/SetupTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nsh::simulator::setup {

using nsh::setup::DEVINST;

class DevnodeStore {
public:
    virtual ~DevnodeStore() = default;

    // Every devnode known to the machine, present or not.
    virtual std::vector<DEVINST> nodes() = 0;
    // Windows error codes: ERROR_NO_SUCH_DEVINST for an unknown node.
    virtual uint32_t instanceId(DEVINST node, std::wstring& id) = 0;
    virtual uint32_t parent(DEVINST node, DEVINST& parent) = 0; // ERROR_NO_SUCH_DEVINST at the root
    virtual bool present(DEVINST node) = 0;
    virtual uint32_t getProperty(DEVINST node, uint32_t property, registry::Value& value) = 0;
    virtual uint32_t setProperty(DEVINST node, uint32_t property, const registry::Value* value) = 0;
    virtual uint32_t getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                       registry::Value& value) = 0;
    virtual uint32_t setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                       const registry::Value& value) = 0;
    virtual uint32_t deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name) = 0;
    // Started, disabled (DICS_DISABLE/DICS_STOP) or with a problem.
    virtual uint32_t setEnabled(DEVINST node, bool enabled) = 0;
    virtual bool enabled(DEVINST node) = 0;
};

// What the device installer needs of the kernel host: loading and unloading a driver service,
// rebuilding a disk's device stack from its filters, and the kernel's device paths.
class KernelServices {
public:
    virtual ~KernelServices() = default;

    // IMAGE is the driver file the service entry names. Windows error codes.
    virtual uint32_t loadDriver(const std::wstring& service, const std::wstring& image) = 0;
    // ERROR_INVALID_SERVICE_CONTROL (1052) while the driver still has a device in a stack.
    virtual uint32_t unloadDriver(const std::wstring& service) = 0;
    virtual bool driverLoaded(const std::wstring& service) = 0;
    // Tears the disk's stack down and builds it again with its UpperFilters (the filters' AddDevice
    // reads the device key); a stopped node only loses its stack.
    virtual uint32_t rebuildStack(DEVINST node, bool start) = 0;
    virtual uint32_t openDevice(const std::wstring& path, uint64_t& handle) = 0;
    virtual uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                                   std::vector<uint8_t>& out) = 0;
    virtual void closeDevice(uint64_t handle) = 0;
};

} // namespace nsh::simulator::setup
