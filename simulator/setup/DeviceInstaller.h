// The simulated machine's device installer: it keeps the setup view of the devnodes, runs the
// class co-installers listed for a device's setup class (loaded from the windows folder) when a
// disk is installed and when its state changes, carries out state changes by rebuilding the disk's
// stack in the kernel host, installs driver packages from their INF, and records the restart
// prompts. It is the device installer host of the machine's process.
#pragma once

#include "platform/setup/DeviceInstallerHost.h"
#include "simulator/setup/DevnodeStore.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nsh::simulator::setup {

struct InstallerSettings {
    std::filesystem::path windowsFolder;  // stands for the windows directory
    std::filesystem::path traceFile;      // the debugger output, one line per trace
    uint32_t windowsMajor = 6;
    uint32_t windowsMinor = 1;
    uint32_t windowsBuild = 7601;
    std::wstring servicePack = L"Service Pack 1";
};

class DeviceInstaller : public nsh::setup::DeviceInstallerHost {
public:
    DeviceInstaller(DevnodeStore& store, KernelServices& kernel, InstallerSettings settings);
    ~DeviceInstaller() override;
    DeviceInstaller(const DeviceInstaller&) = delete;
    DeviceInstaller& operator=(const DeviceInstaller&) = delete;

    // A new disk came up: the class's co-installers see DIF_NEWDEVICEWIZARD_FINISHINSTALL.
    void installDevice(DEVINST node);
    // An installation function asked by the machine itself (a person enabling or disabling a
    // disk): the co-installers first, then for DIF_PROPERTYCHANGE the change.
    uint32_t callClassInstaller(uint32_t installFunction, DEVINST node, uint32_t stateChange = 0);

    // The co-installer entries of a setup class ("FILE,ENTRY" as the class list holds them).
    static std::vector<std::wstring> coInstallerEntries(const std::wstring& classGuid);
    int rebootPrompts() const { return m_rebootPrompts; }
    // Sleeps that the installed code asked for; a test may make them immediate.
    void setSleeper(std::function<void(uint32_t)> sleeper) { m_sleeper = std::move(sleeper); }

    // DeviceInstallerHost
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
    using CoInstallRoutine = uint32_t (*)(uint32_t, nsh::setup::HDEVINFO, nsh::setup::SP_DEVINFO_DATA*,
                                          nsh::setup::COINSTALLER_CONTEXT_DATA*);
    std::vector<CoInstallRoutine> coInstallers(const std::wstring& classGuid);
    uint32_t runCoInstallers(uint32_t installFunction, DEVINST node, uint32_t stateChange);

    DevnodeStore& m_store;
    KernelServices& m_kernel;
    InstallerSettings m_settings;
    // One installer action (its co-installer runs) at a time; installed code calls back into the
    // installer on the same thread. The setup calls themselves, of installed code and of programs
    // outside the machine, never wait for it: the devnodes and the kernel keep their own locks.
    std::recursive_mutex m_mutex;
    std::map<std::filesystem::path, void*> m_libraries;
    int m_rebootPrompts = 0;
    std::function<void(uint32_t)> m_sleeper;
};

} // namespace nsh::simulator::setup
