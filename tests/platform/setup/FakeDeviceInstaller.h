// A device installer held in memory for tests of the setup calls and of the co-installer: devnodes
// with properties and device keys, state changes that call the class's co-installer, driver
// services, and a control device that answers the filter driver's requests as data says.
#pragma once

#include "platform/setup/DeviceInstallerHost.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nsh::test {

struct FakeDisk {
    // The methods the controller lets through; a request in another method gets no answer.
    std::set<uint32_t> workingMethods;
    uint32_t identifyBytes = 500;        // length of the identification answer
    uint8_t identifySts = 0;
    std::string model = "eSATA-2 k7 Enterprise";
    std::string second = "K7E0000001";
    int notFoundOpens = 0;               // opens that fail with ERROR_FILE_NOT_FOUND first
    std::optional<uint32_t> openError;   // every open fails with this
    bool refuseMethod = false;           // IOCTL_TELMU_METHOD fails
};

// The filter driver's answers to the co-installer's requests on a disk handle (METHOD, DEDUCE,
// COMMAND) for a disk whose bridge lets WORKINGMETHODS through; METHOD holds the handle's tag.
uint32_t fakeTelmuControl(const FakeDisk& disk, uint32_t& method, uint32_t code, const std::vector<uint8_t>& in,
                          std::vector<uint8_t>& out, std::vector<std::string>& requests);

class FakeDeviceInstaller : public setup::DeviceInstallerHost {
public:
    struct Node {
        std::wstring instanceId;
        setup::DEVINST parent = 0;
        std::wstring classGuid;
        bool present = true;
        uint32_t status = setup::DN_STARTED;
        std::map<uint32_t, registry::Value> properties;
        std::map<std::wstring, registry::Value> deviceKey; // "subkey\\name" (lower case) -> value
        std::optional<FakeDisk> disk;                      // answers on "\\.\TELMUDRV" + PDO name
    };
    struct StateChange {
        setup::DEVINST node;
        uint32_t stateChange;
    };

    FakeDeviceInstaller();
    ~FakeDeviceInstaller() override;

    setup::DEVINST addNode(Node node);
    Node& node(setup::DEVINST id) { return m_nodes.at(id); }
    // An eSATA-style disk below a controller with the given service and class.
    setup::DEVINST addDisk(const std::wstring& instanceId, const std::wstring& friendlyName,
                           const std::wstring& controllerService, const std::wstring& controllerClass,
                           std::optional<FakeDisk> disk);
    std::optional<registry::Value> deviceKeyValue(setup::DEVINST node, const std::wstring& subkey,
                                                  const std::wstring& name) const;
    std::vector<std::wstring> upperFilters(setup::DEVINST node) const;
    std::optional<std::wstring> friendlyName(setup::DEVINST node) const;

    // Test controls.
    std::function<uint32_t(uint32_t dif, setup::HDEVINFO, setup::SP_DEVINFO_DATA*)> coInstaller;
    // What the machine's own installer does for an installation function: the co-installer first,
    // then for DIF_PROPERTYCHANGE the state change itself.
    uint32_t callClassInstaller(uint32_t dif, setup::DEVINST node, uint32_t stateChange = 0);
    std::set<uint32_t> failPropertyWrites;   // SPDRP_ codes whose writes fail
    int needRebootChanges = 0;               // state changes that still ask for a reboot
    uint32_t windowsMajor = 6, windowsMinor = 1;
    uint16_t architecture = setup::PROCESSOR_ARCHITECTURE_AMD64;
    std::wstring windowsFolder;
    uint32_t installError = 0;
    // Runs at each of the installed code's waits (which pass at once): what happens meanwhile.
    std::function<void(uint32_t milliseconds)> onSleep;

    // What happened.
    std::vector<StateChange> stateChanges;
    std::vector<std::wstring> traces;
    std::vector<uint32_t> sleeps;
    std::vector<std::wstring> installedInfs;
    std::vector<std::wstring> opens;          // paths asked for
    std::vector<std::string> requests;        // "METHOD SDV", "DEDUCE", "COMMAND" in order
    std::set<std::wstring> runningDrivers;
    std::vector<std::wstring> driverStarts;
    int rebootPrompts = 0;

    bool traced(const std::wstring& part) const;

    // DeviceInstallerHost
    uint32_t classDevices(const std::wstring& classGuid, bool presentOnly, std::vector<setup::DEVINST>& nodes) override;
    uint32_t locate(const std::wstring& instanceId, setup::DEVINST& node) override;
    uint32_t instanceId(setup::DEVINST node, std::wstring& id) override;
    uint32_t parent(setup::DEVINST node, setup::DEVINST& parent) override;
    uint32_t nodeStatus(setup::DEVINST node, uint32_t& status, uint32_t& problem) override;
    uint32_t getProperty(setup::DEVINST node, uint32_t property, registry::Value& value) override;
    uint32_t setProperty(setup::DEVINST node, uint32_t property, const registry::Value* value) override;
    uint32_t getDeviceKeyValue(setup::DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               registry::Value& value) override;
    uint32_t setDeviceKeyValue(setup::DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               const registry::Value& value) override;
    uint32_t deleteDeviceKeyValue(setup::DEVINST node, const std::wstring& subkey, const std::wstring& name) override;
    uint32_t changeState(setup::DEVINST node, uint32_t stateChange, uint32_t scope, uint32_t hwProfile,
                         uint32_t& flags) override;
    void promptReboot() override { ++rebootPrompts; }
    uint32_t startDriver(const std::wstring& service) override;
    uint32_t stopDriver(const std::wstring& service) override;
    uint32_t driverState(const std::wstring& service, uint32_t& state) override;
    uint32_t openDevice(const std::wstring& path, uint64_t& handle) override;
    uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out) override;
    void closeDevice(uint64_t handle) override;
    uint32_t installInf(const std::wstring& infPath) override;
    void windowsVersion(uint32_t& major, uint32_t& minor, uint32_t& build, std::wstring& servicePack) override;
    uint16_t nativeArchitecture() override { return architecture; }
    std::wstring windowsDirectory() override { return windowsFolder; }
    void debugOutput(const std::wstring& text) override { traces.push_back(text); }
    void sleep(uint32_t milliseconds) override
    {
        sleeps.push_back(milliseconds);
        if (onSleep)
            onSleep(milliseconds);
    }

private:
    struct Handle {
        setup::DEVINST node = 0;
        uint32_t method = 0;
    };
    static std::wstring keyName(const std::wstring& subkey, const std::wstring& name);

    std::map<setup::DEVINST, Node> m_nodes;
    setup::DEVINST m_next = 1;
    std::map<uint64_t, Handle> m_handles;
    uint64_t m_nextHandle = 1;
    std::map<setup::DEVINST, int> m_notFoundLeft;
};

} // namespace nsh::test
