// The device installer's view of the running machine: its device nodes with their setup classes,
// services and hardware ids, the writable properties and device-key values the machine keeps, the
// stacks it rebuilds, and its name table for the kernel's device paths. Loading a driver is the
// kernel host's; until one is attached every load fails with ERROR_FILE_NOT_FOUND.
#pragma once

#include "simulator/machine/Machine.h"
#include "simulator/setup/DeviceInstaller.h"
#include "simulator/setup/DevnodeStore.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nsh::simulator::setup {

// What the kernel host offers for driver services.
struct DriverLoader {
    std::function<uint32_t(const std::wstring& service, const std::wstring& image)> load;
    std::function<uint32_t(const std::wstring& service)> unload;
    std::function<bool(const std::wstring& service)> loaded;
};

class MachineDevnodes : public DevnodeStore, public KernelServices {
public:
    explicit MachineDevnodes(Machine& machine, DriverLoader loader = {});

    std::optional<DEVINST> nodeOf(const std::wstring& instanceId);
    Machine& machine() { return m_machine; }

    // DevnodeStore
    std::vector<DEVINST> nodes() override;
    uint32_t instanceId(DEVINST node, std::wstring& id) override;
    uint32_t parent(DEVINST node, DEVINST& parent) override;
    bool present(DEVINST node) override;
    uint32_t getProperty(DEVINST node, uint32_t property, registry::Value& value) override;
    uint32_t setProperty(DEVINST node, uint32_t property, const registry::Value* value) override;
    uint32_t getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               registry::Value& value) override;
    uint32_t setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               const registry::Value& value) override;
    uint32_t deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name) override;
    uint32_t setEnabled(DEVINST node, bool enabled) override;
    bool enabled(DEVINST node) override;

    // KernelServices
    uint32_t loadDriver(const std::wstring& service, const std::wstring& image) override;
    uint32_t unloadDriver(const std::wstring& service) override;
    bool driverLoaded(const std::wstring& service) override;
    uint32_t rebuildStack(DEVINST node, bool start) override;
    uint32_t openDevice(const std::wstring& path, uint64_t& handle) override;
    uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out) override;
    void closeDevice(uint64_t handle) override;

private:
    // Refreshes the node list from the machine; the lock is held.
    void refresh();
    std::optional<DeviceNode> find(DEVINST node);
    DEVINST numberOf(const std::wstring& instanceId);
    // The setup view of a node the machine does not describe itself (class, service ...).
    std::optional<registry::Value> derived(const DeviceNode& node, uint32_t property);

    Machine& m_machine;
    DriverLoader m_loader;
    std::mutex m_mutex;
    std::map<std::wstring, DEVINST> m_numbers; // by upper-case instance id
    std::map<DEVINST, DeviceNode> m_known;     // every node seen, present or not
    std::set<DEVINST> m_present;
    std::set<DEVINST> m_disabled;
    DEVINST m_next = 1;
};

// The machine's device installer as the simulator runs it: disks that arrive for the first time are
// installed on a worker thread of their own (the co-installer waits for the driver's paths), and
// the setup requests of programs outside the machine are answered.
class MachineDeviceInstaller {
public:
    MachineDeviceInstaller(Machine& machine, InstallerSettings settings, DriverLoader loader = {});
    ~MachineDeviceInstaller();

    // A machine event: a disk interface's arrival queues the disk's installation.
    void observe(const nlohmann::json& event);
    // A setup call of a program outside the machine, or "changeState" of a drive's disk by drive
    // name ("enable", "disable", "propchange", "start", "stop"), as a person asks it in the device
    // manager: the class's co-installers see DIF_PROPERTYCHANGE, then the change is carried out.
    nlohmann::json handle(const nlohmann::json& request, const Caller& caller);
    // Waits until every queued installation ran (tests, orderly stops).
    void drain();
    DeviceInstaller& installer() { return m_installer; }

private:
    void work();

    MachineDevnodes m_devnodes;
    DeviceInstaller m_installer;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::wstring> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_worker;
};

} // namespace nsh::simulator::setup
