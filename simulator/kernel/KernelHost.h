// The simulator's kernel host: the kernel stand-in with the filter driver loaded from
// libTELMUDRV.so, the stacks of the disks (port PDO, disk FDO, the filters their UpperFilters
// name), PnP and power as disks come, go, stop, sleep and wake, and the programs' requests on
// "\\.\TELMUDRV..." paths.
//
// For the device installer (co-installer runs):
//   - startService / stopService: the service manager's start and stop of "TELMUDRV_x64" (load the
//     driver and call DriverEntry with its service key; unload). Stop is refused while filter
//     devices exist or handles are open on its control device (ERROR_INVALID_SERVICE_CONTROL).
//   - rebuildStack: the disk's stack above its PDO is removed and built again from the
//     "UpperFilters" value of its instance key (REG_MULTI_SZ, HKLM), then started.
// Win32 errors come from one table (nsh::kernel::win32Error).
#pragma once

#include "platform/kernel/Kernel.h"
#include "simulator/kernel/EsataDiskStack.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nsh::simulator::kernelhost {

inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052; // stop while the driver has devices or open handles
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;

struct HostOptions {
    std::string driverPath;     // libTELMUDRV.so; empty: beside the running program
    bool virtualClock = false;  // tests: time-outs and pauses on the kernel's virtual clock
    bool autoAdvance = true;
};

class KernelHost {
public:
    explicit KernelHost(HostOptions options);
    ~KernelHost();
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

    nsh::kernel::Kernel& kernel() { return *m_kernel; }

    // The filter driver's service ("TELMUDRV_x64").
    uint32_t startService(const std::wstring& service);
    uint32_t stopService(const std::wstring& service);
    bool serviceRunning(const std::wstring& service) const;
    // The service has its entry in the registry (its package is installed).
    static bool serviceInstalled(const std::wstring& service);
    static std::wstring serviceKeyPath(const std::wstring& service); // HKLM path

    // Disks. addDisk writes nothing to the registry; the stack takes the filters in the instance
    // key's "UpperFilters" (starting a filter's service as PnP would) and is started.
    EsataDiskStack& addDisk(const EsataDiskConfig& config, EsataBridgeChip& chip);
    // A disk whose port answers from FIRMWARE; CHIP is its eSATA bridge chip, if it has one.
    EsataDiskStack& addDisk(const EsataDiskConfig& config, DriveFirmware& firmware, EsataBridgeChip* chip);
    void removeDisk(const std::u16string& pdoName, bool surprise);
    uint32_t rebuildStack(const std::u16string& pdoName);
    NTSTATUS setPower(const std::u16string& pdoName, DEVICE_POWER_STATE state);
    NTSTATUS stopDisk(const std::u16string& pdoName); // query stop + stop, then start again
    EsataDiskStack* disk(const std::u16string& pdoName);

    // Programs' requests. Paths are the programs' ("\\.\TELMUDRV\Device\0000002c").
    static bool routes(const std::wstring& path);
    uint32_t open(const std::wstring& path, const nsh::kernel::Caller& caller, uint64_t client, uint64_t* handle);
    uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength,
                           std::vector<uint8_t>* output, const nsh::kernel::Caller& caller);
    uint32_t read(uint64_t handle, uint64_t offset, uint32_t length, std::vector<uint8_t>* data, const nsh::kernel::Caller& caller);
    uint32_t write(uint64_t handle, uint64_t offset, const std::vector<uint8_t>& data, uint32_t* written, const nsh::kernel::Caller& caller);
    void close(uint64_t handle);
    // A client's connection ended (or the client died): its handles close.
    void closeClient(uint64_t client);
    // The NTSTATUS of the last request on a handle, for tests that check the exact status.
    NTSTATUS lastStatus(uint64_t handle) const;

private:
    struct Handle;
    struct Service;
    struct Disk;

    std::shared_ptr<Handle> find(uint64_t handle) const;
    void buildStack(Disk& disk);
    void tearDownStack(Disk& disk, bool surprise);
    std::vector<std::wstring> upperFilters(const Disk& disk) const;
    bool loadDriver(Service& service);
    void unloadDriver(Service& service);

    HostOptions m_options;
    std::unique_ptr<nsh::kernel::Kernel> m_kernel;
    std::unique_ptr<DiskDrivers> m_drivers;
    mutable std::mutex m_lock;
    std::map<std::wstring, std::unique_ptr<Service>> m_services; // by folded name
    std::map<std::u16string, std::unique_ptr<Disk>> m_disks;
    std::vector<std::unique_ptr<EsataDiskStack>> m_retired; // removed stacks: their objects may still be referenced
    std::map<uint64_t, std::shared_ptr<Handle>> m_handles;
    uint64_t m_nextHandle = 1;
};

} // namespace nsh::simulator::kernelhost
