// The device installer host of a program outside the machine (the driver package's installer):
// every setup call becomes a request to the machine's device installer over the machine's socket.
// Debugger output goes to the program's standard error when asked for; waits are the program's own.
#pragma once

#include "platform/setup/DeviceInstallerHost.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace nsh::setup {

class RemoteDeviceInstaller : public DeviceInstallerHost {
public:
    // Sends one request and reads its reply; false when the machine cannot be reached.
    using Transport = std::function<bool(const nlohmann::json& request, nlohmann::json& reply)>;

    // The default transport is the process's query connection to the machine.
    explicit RemoteDeviceInstaller(Transport transport = {}, bool traceToStandardError = false);

    uint32_t classDevices(const std::wstring& classGuid, bool presentOnly, std::vector<DEVINST>& nodes) override;
    uint32_t locate(const std::wstring& instanceId, DEVINST& node) override;
    uint32_t instanceId(DEVINST node, std::wstring& id) override;
    uint32_t parent(DEVINST node, DEVINST& parent) override;
    uint32_t nodeStatus(DEVINST node, uint32_t& status, uint32_t& problem) override;
    uint32_t getProperty(DEVINST node, uint32_t property, registry::Value& value) override;
    uint32_t setProperty(DEVINST node, uint32_t property, const registry::Value* value) override;
    uint32_t getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               registry::Value& value) override;
    uint32_t setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               const registry::Value& value) override;
    uint32_t deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name) override;
    uint32_t changeState(DEVINST node, uint32_t stateChange, uint32_t scope, uint32_t hwProfile,
                         uint32_t& flags) override;
    void promptReboot() override;
    uint32_t startDriver(const std::wstring& service) override;
    uint32_t stopDriver(const std::wstring& service) override;
    uint32_t driverState(const std::wstring& service, uint32_t& state) override;
    uint32_t openDevice(const std::wstring& path, uint64_t& handle) override;
    uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out) override;
    void closeDevice(uint64_t handle) override;
    uint32_t installInf(const std::wstring& infPath) override;
    void windowsVersion(uint32_t& major, uint32_t& minor, uint32_t& build, std::wstring& servicePack) override;
    uint16_t nativeArchitecture() override;
    std::wstring windowsDirectory() override;
    void debugOutput(const std::wstring& text) override;
    void sleep(uint32_t milliseconds) override;

private:
    // The call's Windows error; ERROR_GEN_FAILURE when the machine cannot be reached or answers
    // out of shape (a failure of the machine, never success).
    uint32_t call(const char* name, nlohmann::json arguments, nlohmann::json& reply);

    Transport m_transport;
    bool m_trace;
};

} // namespace nsh::setup
