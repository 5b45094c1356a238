// The live simulated machine, as the server and the machine's own components see it: the device
// tree of the attached drives with writable properties, their disks and volumes with numbers,
// letters and states, a stack of device layers per disk (DeviceLayer.h), the name table, the open
// handles, the console session, the buttons and the fault hooks. The machine lock guards topology
// and handles only; requests run in the layers without it, each drive's firmware under that
// drive's I/O lock; events are handed to the sink after the locks are released, in the order they
// happened.
#pragma once

#include "simulator/DriveTopology.h"
#include "simulator/MachineDescription.h"
#include "simulator/firmware/DriveFirmware.h"
#include "simulator/machine/DeviceLayer.h"
#include "simulator/machine/DeviceProperties.h"
#include "simulator/machine/NameTable.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::simulator {

struct NodeInfo {
    std::wstring instanceId;
    std::wstring parentId;
    std::wstring pdoName;
    std::wstring friendlyName;
};

struct VolumeInfo {
    std::string label;
    std::string fileSystem;
    uint32_t serialNumber = 0;
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    std::filesystem::path folder;
};

struct PlacedPartition;

class Machine : public LayerHost {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using EventSink = std::function<void(const nlohmann::json&)>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    // Builds the layers above a disk's disk layer, top first (DeviceLayer.h).
    using StackProvider = std::function<std::vector<std::shared_ptr<DeviceLayer>>(const DiskStackInfo&)>;

    // stateDirectory holds each drive's lasting state, the device properties and the folders of
    // the volumes.
    Machine(MachineDescription description, std::filesystem::path stateDirectory, Clock clock = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void setEventSink(EventSink sink);
    // The topology generation: it changes (under the machine lock, before any event of the change
    // goes out) with every change of the device interfaces or drive letters the machine answers,
    // and is 0 while an armed fault may act on those two queries (only asking then shows what
    // they answer). PUBLISHER receives each new value, under the machine lock, and the current
    // one at once.
    void setTopologyPublisher(std::function<void(uint64_t)> publisher);
    // Called with the new session after every session change (to publish it, to make the user's
    // folders); false with ERROR set when the change could not be carried out whole, which the
    // change then reports after it took place.
    using SessionListener = std::function<bool(const SessionDescription&, std::string& error)>;
    void setSessionListener(SessionListener listener);
    // Fault delays wait here; tests replace it. A clearFaults ends a wait of the default sleeper.
    void setSleeper(Sleeper sleeper);
    // Layers above disks; a provider added before start is asked for every disk attached.
    void addStackProvider(const std::string& name, StackProvider provider);
    // Loads the drives' lasting state and the device properties and attaches the drives that
    // start plugged in.
    bool start(std::string& error);

    const MachineDescription& description() const { return m_description; }
    // The session as it is now (for publishing).
    SessionDescription session() const;

    // Control of the machine, as a person or a test would act on it.
    bool plug(const std::string& name, std::string& error);
    bool unplug(const std::string& name, std::string& error);
    bool press(const std::string& name, double holdSeconds, std::string& error);
    bool changeSession(const std::string& action, std::string& error);
    // Writes new media contents (partitions) for a drive, as a partitioning tool would; the
    // machine sees them at the next update-properties request or attach, or at once with
    // updateMedia.
    bool writeMedia(const std::string& name, const MediaDescription& media, std::string& error);
    bool updateMedia(const std::string& name, std::string& error);
    void addFault(const Fault& fault);
    void clearFaults();
    bool setInUse(const std::string& name, bool inUse, std::string& error);
    bool isButtonHeld(const std::string& name) const;
    nlohmann::json status() const;

    // Device properties and device-key values by instance identifier (DeviceLayer.h).
    std::optional<DeviceValue> deviceProperty(const std::wstring& instanceId, const std::string& name) const;
    bool setDeviceProperty(const std::wstring& instanceId, const std::string& name, const DeviceValue& value, std::string& error);
    std::optional<DeviceValue> deviceKeyValue(const std::wstring& instanceId, const std::string& name) const;
    bool setDeviceKeyValue(const std::wstring& instanceId, const std::string& name, const DeviceValue& value, std::string& error);
    bool deleteDeviceKeyValue(const std::wstring& instanceId, const std::string& name, std::string& error);
    bool removeDeviceProperty(const std::wstring& instanceId, const std::string& name, std::string& error);
    // The present device nodes, for the device installer.
    std::vector<DeviceNode> deviceNodes() const;
    // Rebuilds the stack of the disk with this instance identifier (a property-change restart).
    bool restartDevice(const std::wstring& instanceId, std::string& error);

    // Device access, as the programs reach it through the platform layer.
    bool interfaces(const std::wstring& interfaceClass, std::vector<std::pair<std::wstring, std::wstring>>& list, uint32_t& error);
    bool node(const std::wstring& instanceId, NodeInfo& info, uint32_t& error);
    // 0 on failure, with the Windows error code.
    uint64_t open(const std::wstring& path, uint32_t access, uint32_t share, const Caller& caller, uint32_t& error);
    ControlReply control(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                         const std::vector<uint8_t>& dataOut, uint32_t dataInSize);
    // Reads and writes of bytes at an offset of the opened device (a disk: any offset, also
    // beyond its end, as the firmware answers it).
    ControlReply read(uint64_t handle, uint64_t offset, uint32_t length);
    ControlReply write(uint64_t handle, uint64_t offset, const std::vector<uint8_t>& data);
    void close(uint64_t handle);
    bool logicalDrives(std::string& letters, uint32_t& error);
    uint32_t driveType(const std::wstring& rootPath);
    bool volumeInformation(const std::wstring& rootPath, VolumeInfo& info, uint32_t& error);
    bool setVolumeLabel(const std::wstring& rootPath, const std::string& label, const Caller& caller, uint32_t& error);
    // Disk administration as the partitioning and format tools ask for it (DiskAdministration.cpp):
    // one request ("diskLayout", "diskRescan", "diskClean", "diskConvert", "diskCreatePartition",
    // "diskFormatPartition", "diskAssign", "volumeFormat") and its answer.
    // Only the administrators may change a disk: the system account, or an elevated program of an
    // administrator's active console session.
    nlohmann::json administerDisk(const nlohmann::json& request, const Caller& caller);

    // LayerHost: what the layers ask of the machine.
    uint64_t openDevice(const std::wstring& name, uint32_t access, uint32_t share, uint32_t& error) override;
    ControlReply sendRequest(uint64_t handle, IoRequest request) override;
    void closeDevice(uint64_t handle) override;
    bool createDevice(const std::wstring& name, std::shared_ptr<DeviceLayer> device) override;
    void deleteDevice(const std::wstring& name) override;
    bool createSymbolicLink(const std::wstring& link, const std::wstring& target) override;
    void deleteSymbolicLink(const std::wstring& link) override;

    // The access rule: the system account and the administrators may open disks and volumes
    // for reading and writing.
    static bool isAdministrator(const Caller& caller);
    // A program of the caller asks to run elevated, as a program that needs the administrators'
    // rights asks the system to: granted to the system account, and to the console user while the
    // session names it an administrator and is active. Else false, with the refusal's text.
    bool mayElevate(const Caller& caller, std::string& refusal) const;

private:
    struct Volume;
    struct Drive;
    struct Handle;
    class DriveHost;
    class DiskLayer;
    class PortLayer;
    class VolumeLayer;
    class HidLayer;
    class Guard;

    Drive* findDrive(const std::string& name);
    const Drive* findDrive(const std::string& name) const;
    Drive* findDriveByInstance(const std::wstring& instanceId);
    bool attach(Drive& drive, std::string& error);
    void detach(Drive& drive);
    // KEPT, when given, is the drive's firmware model as it runs (a restart of the disk's stack is
    // no power cycle of the drive); otherwise a new model is made from the drive's lasting state.
    void buildStack(Drive& drive, std::shared_ptr<DriveFirmware> kept = {});
    // The stack's layers are told after the lock is released; surprise: the drive was pulled out.
    void teardownStack(Drive& drive, bool surprise);
    std::vector<DiskStackInfo::Partition> stackPartitions(const Drive& drive) const;
    void mountVolumes(Drive& drive);
    void removeVolumes(Drive& drive);
    void addVolume(Drive& drive, uint32_t partitionNumber, uint64_t offset, uint64_t length, const PartitionDescription& partition);
    void removeVolume(Drive& drive, size_t index);
    void refreshVolumes(Drive& drive);
    bool loadDriveState(Drive& drive, std::string& error);
    void saveDriveState(const Drive& drive);
    std::filesystem::path driveStateFile(const Drive& drive) const;
    uint32_t lowestFreeDiskNumber(bool cdRom) const;
    char assignLetter(const Drive& drive, uint32_t partitionNumber, char wanted) const;
    void raise(uint32_t type, const std::wstring& interfaceClass, const std::wstring& path);
    // Both under the machine lock: the interfaces or letters changed; the faults changed.
    void topologyChanged();
    void publishTopology();
    void raiseSession(uint32_t type);
    // Hands the queued events to the sink and starts the new layers; called with no lock held.
    void afterUnlock();
    // Under the machine lock: the caller is the console user, named an administrator, of an active session.
    bool consoleAdministrator(const Caller& caller) const;
    // The first fault hook of a kind that matches a call; its count is taken.
    std::optional<Fault> takeFault(const std::string& call, const std::string& drive, std::optional<uint32_t> code,
                                   bool atBottom);
    void waitFault(const Fault& fault);
    Volume* volumeByRoot(const std::wstring& rootPath, Drive** drive);
    Volume* volumeById(Drive& drive, uint64_t id);
    uint64_t openResolved(const std::wstring& kernelName, uint32_t access, uint32_t share, const Caller& caller,
                          bool fromLayer, uint32_t& error);
    size_t otherHandles(const Handle& handle) const;
    ControlReply submit(uint64_t handle, IoRequest request, bool checkAccess);
    nlohmann::json driveStatus(const Drive& drive) const;
    Drive* driveOfDisk(uint32_t diskNumber);
    nlohmann::json diskChange(const std::string& op, const nlohmann::json& request, Drive& drive,
                              const std::vector<PlacedPartition>& placed);
    nlohmann::json formatPartitionOf(Drive& drive, uint32_t partition, const std::string& fileSystem, const std::string& label);

    mutable std::mutex m_mutex;
    MachineDescription m_description;
    std::filesystem::path m_stateDirectory;
    Clock m_clock;
    EventSink m_sink;
    SessionListener m_sessionListener;
    Sleeper m_sleeper;
    std::vector<std::pair<std::string, StackProvider>> m_providers;
    std::vector<DeviceNode> m_nodes; // present nodes, in arrival order
    std::vector<std::unique_ptr<Drive>> m_drives;
    std::map<uint64_t, std::unique_ptr<Handle>> m_handles;
    std::vector<Fault> m_faults;
    uint32_t m_faultGeneration = 0; // counts clearFaults, so waits can end
    uint64_t m_topology = 1;
    uint64_t m_publishedTopology = 0;
    std::function<void(uint64_t)> m_topologyPublisher;
    std::condition_variable m_faultsCleared;
    SessionDescription m_session;
    NameTable m_names;
    DeviceProperties m_properties;
    uint64_t m_nextHandle = 1;
    uint64_t m_nextVolumeId = 1;
    uint32_t m_nextPdo = 0x2A;
    uint32_t m_nextVolumeDevice = 1;

    // Events and layer starts wait here until the locks are released.
    std::vector<nlohmann::json> m_pendingEvents;
    std::vector<std::shared_ptr<DeviceLayer>> m_pendingStarts;
    std::vector<std::pair<std::shared_ptr<DeviceLayer>, bool>> m_pendingRemovals; // with: a surprise removal
    std::mutex m_deliveryMutex;
    std::atomic<bool> m_deliveryWanted{false}; // events wait for the thread that delivers
};

} // namespace nsh::simulator
