// The live simulated machine: the device tree of the attached drives, their disks and volumes
// with numbers, letters and states, the open handles, the console session, the buttons, the
// fault hooks, and the events raised to subscribers. Every call is made under one lock, so every
// process sees one consistent machine; events are handed to the sink in the order they happen.
#pragma once

#include "simulator/firmware/DriveFirmware.h"
#include "simulator/DriveTopology.h"
#include "simulator/MachineDescription.h"

#include <nlohmann/json.hpp>

#include <chrono>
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

// Who makes a call, from the socket's peer credentials.
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
};

struct ControlReply {
    bool ok = false;
    uint32_t error = 0;
    std::vector<uint8_t> out;  // the output buffer's bytes, at most outSize
    std::vector<uint8_t> data; // direct pass-through: the data read from the drive
};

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

class Machine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using EventSink = std::function<void(const nlohmann::json&)>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // stateDirectory holds each drive's lasting state and the folders of its volumes.
    Machine(MachineDescription description, std::filesystem::path stateDirectory, Clock clock = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void setEventSink(EventSink sink);
    // Called with the new session after every session change (to publish it).
    void setSessionListener(std::function<void(const SessionDescription&)> listener);
    // Fault delays wait here; tests replace it.
    void setSleeper(Sleeper sleeper);
    // Loads the drives' lasting state and attaches the drives that start plugged in.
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
    // machine sees them at the next update-properties request or attach.
    bool writeMedia(const std::string& name, const MediaDescription& media, std::string& error);
    void addFault(const Fault& fault);
    void clearFaults();
    bool setInUse(const std::string& name, bool inUse, std::string& error);
    bool isButtonHeld(const std::string& name) const;
    nlohmann::json status() const;

    // Device access, as the programs reach it through the platform layer.
    bool interfaces(const std::wstring& interfaceClass, std::vector<std::pair<std::wstring, std::wstring>>& list, uint32_t& error);
    bool node(const std::wstring& instanceId, NodeInfo& info, uint32_t& error);
    // 0 on failure, with the Windows error code.
    uint64_t open(const std::wstring& path, uint32_t access, uint32_t share, const Caller& caller, uint32_t& error);
    ControlReply control(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                         const std::vector<uint8_t>& dataOut, uint32_t dataInSize);
    void close(uint64_t handle);
    bool logicalDrives(std::string& letters, uint32_t& error);
    uint32_t driveType(const std::wstring& rootPath);
    bool volumeInformation(const std::wstring& rootPath, VolumeInfo& info, uint32_t& error);
    bool setVolumeLabel(const std::wstring& rootPath, const std::string& label, const Caller& caller, uint32_t& error);

    // The access rule: the system account and the administrators may open disks and volumes
    // for reading and writing.
    static bool isAdministrator(const Caller& caller);

private:
    struct Volume;
    struct Drive;
    struct Handle;
    class DriveHost;
    using Lock = std::unique_lock<std::mutex>;

    Drive* findDrive(const std::string& name);
    const Drive* findDrive(const std::string& name) const;
    bool attach(Drive& drive, std::string& error);
    void detach(Drive& drive);
    void mountVolumes(Drive& drive);
    void removeVolumes(Drive& drive);
    void addVolume(Drive& drive, uint32_t partitionNumber, uint64_t offset, uint64_t length, const PartitionDescription& partition);
    void removeVolume(Drive& drive, size_t index);
    void refreshVolumes(Drive& drive);
    bool loadDriveState(Drive& drive, std::string& error);
    void saveDriveState(const Drive& drive);
    uint32_t lowestFreeDiskNumber() const;
    char assignLetter(const Drive& drive, uint32_t partitionNumber, char wanted) const;
    void raise(uint32_t type, const std::wstring& interfaceClass, const std::wstring& path);
    void raiseSession(uint32_t type);
    // Applies the first matching fault hook: waits its delay (without the lock) and gives its
    // error, 0 for none.
    uint32_t takeFault(Lock& lock, const std::string& call, const std::string& drive, std::optional<uint32_t> code);
    Volume* volumeByRoot(const std::wstring& rootPath, Drive** drive);
    Volume* volumeById(Drive& drive, uint64_t id);
    bool resolvePath(const std::wstring& path, Handle& target, uint32_t& error);
    size_t otherHandles(const Handle& handle) const;
    ControlReply diskControl(Handle& handle, Drive& drive, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                             const std::vector<uint8_t>& dataOut, uint32_t dataInSize);
    ControlReply volumeControl(Handle& handle, Drive& drive, Volume& volume, uint32_t code, const std::vector<uint8_t>& in,
                               uint32_t outSize, const std::vector<uint8_t>& dataOut, uint32_t dataInSize);
    ControlReply passThrough(Drive& drive, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                             const std::vector<uint8_t>& dataOut, uint32_t dataInSize);
    ControlReply eject(Handle& handle, Drive& drive);
    nlohmann::json driveStatus(const Drive& drive) const;

    mutable std::mutex m_mutex;
    MachineDescription m_description;
    std::filesystem::path m_stateDirectory;
    Clock m_clock;
    EventSink m_sink;
    std::function<void(const SessionDescription&)> m_sessionListener;
    Sleeper m_sleeper;
    std::vector<DeviceNode> m_nodes; // present nodes, in arrival order
    std::vector<std::unique_ptr<Drive>> m_drives;
    std::map<uint64_t, std::unique_ptr<Handle>> m_handles;
    std::vector<Fault> m_faults;
    SessionDescription m_session;
    uint64_t m_nextHandle = 1;
    uint64_t m_nextVolumeId = 1;
    uint32_t m_nextPdo = 0x2A;
};

} // namespace nsh::simulator
