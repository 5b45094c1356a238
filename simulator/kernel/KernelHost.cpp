// The kernel host: drivers as services, disk stacks with their filters, PnP, power and the
// programs' handles.
#include "simulator/kernel/KernelHost.h"

#include "platform/registry/RegistryKey.h"
#include "simulator/CaseText.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace nsh::simulator::kernelhost {

using nsh::kernel::Caller;
using nsh::kernel::CallerScope;
using nsh::kernel::win32Error;

namespace {

// readlink does not terminate its result, so one byte of the array is kept for the zero. A program
// at /opt/sim/host gives "/opt/sim/" plus the file name. If the link cannot be read, the bare name
// is returned and dlopen applies its own search.
std::string besideProgram(const char* file)
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return file;
    path[n] = 0;
    std::string text(path);
    return text.substr(0, text.rfind('/') + 1) + file;
}

using DriverEntryRoutine = NTSTATUS (*)(DRIVER_OBJECT*, UNICODE_STRING*);

} // namespace

// A non-null driver is what marks a service as running. The entry itself stays in m_services after
// a stop or a failed load and is used again by the next start.
struct KernelHost::Service {
    std::wstring name;
    void* library = nullptr;
    DRIVER_OBJECT* driver = nullptr;
    std::u16string registryPath;
};

// Owns the stack but not the firmware or the chip, which must outlive it. The chip may be null.
struct KernelHost::Disk {
    EsataDiskConfig config;
    DriveFirmware* firmware = nullptr;
    EsataBridgeChip* chip = nullptr;
    std::unique_ptr<EsataDiskStack> stack;
    std::vector<std::wstring> filters; // the services attached to the stack
};

// Shared between the handle table and the requests in progress. The file closes when the last
// owner lets go, so closing a handle does not pull the file from under a running request. The
// kernel pointer is not owned, so every record must be gone before the kernel is.
struct KernelHost::Handle {
    nsh::kernel::Kernel* kernel = nullptr;
    FILE_OBJECT* file = nullptr;
    uint64_t client = 0;
    // Atomic because requests on the same handle store their status here without holding m_lock.
    std::atomic<NTSTATUS> lastStatus{STATUS_SUCCESS};
    ~Handle()
    {
        if (file)
            kernel->closeFile(file);
    }
};

KernelHost::KernelHost(HostOptions options) : m_options(std::move(options))
{
    m_kernel = std::make_unique<nsh::kernel::Kernel>();
    if (m_options.virtualClock)
        m_kernel->useVirtualClock(m_options.autoAdvance);
    m_drivers = std::make_unique<DiskDrivers>(*m_kernel);
    if (m_options.driverPath.empty())
        m_options.driverPath = besideProgram("libTELMUDRV.so");
}

// Takes things down in order of dependence: open files first, then the disks, then the drivers
// that are still loaded, and the kernel last because all the others use it.
KernelHost::~KernelHost()
{
    std::map<uint64_t, std::shared_ptr<Handle>> handles;
    {
        std::lock_guard guard(m_lock);
        // The table is emptied under the lock but the files are closed after it is released, since
        // closing one sends requests through the drivers.
        handles.swap(m_handles);
    }
    handles.clear();
    // The names are copied first because removeDisk erases from m_disks, which would invalidate a
    // loop running over the map.
    std::vector<std::u16string> names;
    for (auto& [name, disk] : m_disks)
        names.push_back(name);
    for (const auto& name : names)
        removeDisk(name, false);
    m_kernel->flushWorkItems();
    for (auto& [name, service] : m_services)
        if (service->driver)
            unloadDriver(*service);
    m_drivers.reset();
    m_retired.clear();
    m_kernel.reset();
}

std::wstring KernelHost::serviceKeyPath(const std::wstring& service) { return L"System\\CurrentControlSet\\Services\\" + service; }

// Loads the library, creates the driver object and runs DriverEntry. Each failure undoes the
// earlier steps and leaves driver and library null, so the service counts as stopped and can be
// tried again.
bool KernelHost::loadDriver(Service& service)
{
    service.library = dlopen(m_options.driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!service.library)
        return false;
    auto entry = reinterpret_cast<DriverEntryRoutine>(dlsym(service.library, "DriverEntry"));
    if (!entry) {
        dlclose(service.library);
        service.library = nullptr;
        return false;
    }
    // Kept in the service because the UNICODE_STRING handed to DriverEntry only points at this
    // text. A service named Foo gets \Registry\Machine\System\CurrentControlSet\Services\Foo.
    service.registryPath = u"\\Registry\\Machine\\" + nsh::kernel::toU16(serviceKeyPath(service.name));
    service.driver = m_kernel->createDriver(u"\\Driver\\" + nsh::kernel::toU16(service.name), service.registryPath);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, service.registryPath.c_str());
    NTSTATUS status;
    {
        CallerScope scope(Caller::systemAccount());
        status = entry(service.driver, &path);
    }
    if (!NT_SUCCESS(status)) {
        // The driver object is deleted while the library is still mapped, since DriverEntry may
        // already have stored pointers to its code there.
        m_kernel->deleteDriver(service.driver);
        service.driver = nullptr;
        dlclose(service.library);
        service.library = nullptr;
        return false;
    }
    return true;
}

// Needs a service whose driver is loaded, as driver is used without a check.
void KernelHost::unloadDriver(Service& service)
{
    if (service.driver->DriverUnload)
        service.driver->DriverUnload(service.driver);
    // Queued work may still run code from the library or delete devices, so it is finished before
    // the devices are counted and the library is closed.
    m_kernel->flushWorkItems();
    if (m_kernel->liveDevices(service.driver) == 0) {
        m_kernel->deleteDriver(service.driver);
        dlclose(service.library);
    }
    // A driver that kept devices stays in memory with them.
    service.driver = nullptr;
    service.library = nullptr;
}

// Names are looked up in lower case, so the same service is found whatever case is used, while the
// entry keeps the spelling it was first given for its registry path.
uint32_t KernelHost::startService(const std::wstring& name)
{
    std::lock_guard guard(m_lock);
    auto& service = m_services[lowerText(name)];
    if (!service) {
        service = std::make_unique<Service>();
        service->name = name;
    }
    if (service->driver)
        return kErrorServiceAlreadyRunning;
    return loadDriver(*service) ? 0 : 1275; // ERROR_DRIVER_BLOCKED stands for a driver that did not load
}

uint32_t KernelHost::stopService(const std::wstring& name)
{
    std::lock_guard guard(m_lock);
    auto it = m_services.find(lowerText(name));
    if (it == m_services.end() || !it->second->driver)
        return kErrorServiceNotActive;
    // A driver is not unloaded while it is attached as a filter to a disk or while an open handle
    // leads to one of its devices. Both checks come before unloadDriver, which does not ask again.
    for (auto& [pdo, disk] : m_disks)
        for (const auto& filter : disk->filters)
            if (lowerText(filter) == it->first)
                return kErrorInvalidServiceControl;
    for (auto& [id, handle] : m_handles)
        if (handle->file && handle->file->DeviceObject->DriverObject == it->second->driver)
            return kErrorInvalidServiceControl;
    unloadDriver(*it->second);
    return 0;
}

bool KernelHost::serviceInstalled(const std::wstring& name)
{
    nsh::registry::RegistryKey key;
    return nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, serviceKeyPath(name), nsh::registry::Access::Read, key)
        == nsh::registry::Result::Success;
}

bool KernelHost::serviceRunning(const std::wstring& name) const
{
    std::lock_guard guard(m_lock);
    auto it = m_services.find(lowerText(name));
    return it != m_services.end() && it->second->driver;
}

// The order of the registry list is kept, and buildStack calls the filters' AddDevice in that
// order. A missing key or value gives an empty list, so the disk is built without filters.
std::vector<std::wstring> KernelHost::upperFilters(const Disk& disk) const
{
    std::vector<std::wstring> filters;
    nsh::registry::RegistryKey key;
    if (disk.config.instanceKey.empty() ||
        nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, disk.config.instanceKey, nsh::registry::Access::Read, key) != nsh::registry::Result::Success)
        return filters;
    key.queryMultiString(L"UpperFilters", filters);
    return filters;
}

// Both callers hold m_lock, since this reads and fills m_services. The device key is set before
// the filters are added so that they can already find it in AddDevice, and the start request is
// sent only when the stack is complete.
void KernelHost::buildStack(Disk& disk)
{
    disk.stack = std::make_unique<EsataDiskStack>(*m_drivers, disk.config, *disk.firmware, disk.chip);
    if (!disk.config.instanceKey.empty())
        m_kernel->setDeviceKey(disk.stack->pdo(), disk.config.instanceKey + L"\\Device Parameters");
    disk.filters.clear();
    for (const auto& name : upperFilters(disk)) {
        auto& service = m_services[lowerText(name)];
        if (!service) {
            service = std::make_unique<Service>();
            service->name = name;
        }
        // PnP starts a filter's service when a device needs it; a filter without a service
        // entry is not installed and stays out of the stack.
        if (!service->driver && (!serviceInstalled(name) || !loadDriver(*service)))
            continue;
        PDRIVER_ADD_DEVICE add = service->driver->DriverExtension->AddDevice;
        if (!add)
            continue;
        NTSTATUS status;
        {
            CallerScope scope(Caller::systemAccount());
            status = add(service->driver, disk.stack->pdo());
        }
        // Only filters that accepted the device are recorded. stopService and tearDownStack rely
        // on this list to know which drivers the disk uses.
        if (NT_SUCCESS(status))
            disk.filters.push_back(name);
    }
    CallerScope scope(Caller::systemAccount());
    m_kernel->sendPnp(disk.stack->pdo(), IRP_MN_START_DEVICE);
}

// Takes m_lock itself for the last part, so callers must not hold it. A surprise removal is
// announced as such; an orderly one is queried first, but the answer is not examined and the
// removal goes ahead either way.
void KernelHost::tearDownStack(Disk& disk, bool surprise)
{
    if (!disk.stack)
        return;
    {
        CallerScope scope(Caller::systemAccount());
        if (surprise) {
            m_kernel->sendPnp(disk.stack->pdo(), IRP_MN_SURPRISE_REMOVAL);
        } else {
            m_kernel->sendPnp(disk.stack->pdo(), IRP_MN_QUERY_REMOVE_DEVICE);
        }
        m_kernel->sendPnp(disk.stack->pdo(), IRP_MN_REMOVE_DEVICE);
    }
    disk.stack->removePort();
    std::lock_guard guard(m_lock);
    // PnP unloads a filter driver when its last device has gone.
    for (const auto& name : disk.filters) {
        auto it = m_services.find(lowerText(name));
        // A filter that still has devices, for example on a second disk, stays loaded.
        if (it != m_services.end() && it->second->driver && m_kernel->liveDevices(it->second->driver) == 0)
            unloadDriver(*it->second);
    }
    disk.filters.clear();
    // The stack is moved aside instead of destroyed, so pointers given out earlier by addDisk or
    // disk still refer to an existing object. The retired stacks are freed in the destructor.
    m_retired.push_back(std::move(disk.stack));
}

EsataDiskStack& KernelHost::addDisk(const EsataDiskConfig& config, EsataBridgeChip& chip)
{
    // The chip serves as the disk's firmware as well as its bridge chip.
    return addDisk(config, chip, &chip);
}

EsataDiskStack& KernelHost::addDisk(const EsataDiskConfig& config, DriveFirmware& firmware, EsataBridgeChip* chip)
{
    std::lock_guard guard(m_lock);
    auto disk = std::make_unique<Disk>();
    disk->config = config;
    disk->firmware = &firmware;
    disk->chip = chip;
    buildStack(*disk);
    EsataDiskStack& stack = *disk->stack;
    m_disks[config.pdoName] = std::move(disk);
    return stack;
}

void KernelHost::removeDisk(const std::u16string& pdoName, bool surprise)
{
    std::unique_ptr<Disk> disk;
    {
        std::lock_guard guard(m_lock);
        auto it = m_disks.find(pdoName);
        if (it == m_disks.end())
            return;
        disk = std::move(it->second);
        m_disks.erase(it);
    }
    // Outside the lock: removal waits for requests in progress, which may need the host.
    tearDownStack(*disk, surprise);
}

// Takes the stack down in an orderly way and builds it again from the same configuration, reading
// UpperFilters anew so that changes to the list take effect. The new stack is a different object,
// so callers must fetch it again with disk.
uint32_t KernelHost::rebuildStack(const std::u16string& pdoName)
{
    Disk* disk = nullptr;
    {
        std::lock_guard guard(m_lock);
        auto it = m_disks.find(pdoName);
        if (it == m_disks.end())
            return 2; // ERROR_FILE_NOT_FOUND
        disk = it->second.get();
    }
    tearDownStack(*disk, false);
    std::lock_guard guard(m_lock);
    buildStack(*disk);
    return 0;
}

NTSTATUS KernelHost::setPower(const std::u16string& pdoName, DEVICE_POWER_STATE state)
{
    EsataDiskStack* stack = disk(pdoName);
    if (!stack)
        return STATUS_NO_SUCH_DEVICE;
    CallerScope scope(Caller::systemAccount());
    return m_kernel->sendDevicePower(stack->pdo(), state);
}

// Stops the disk and starts it again. The returned status is that of the start alone.
NTSTATUS KernelHost::stopDisk(const std::u16string& pdoName)
{
    EsataDiskStack* stack = disk(pdoName);
    if (!stack)
        return STATUS_NO_SUCH_DEVICE;
    CallerScope scope(Caller::systemAccount());
    m_kernel->sendPnp(stack->pdo(), IRP_MN_QUERY_STOP_DEVICE);
    m_kernel->sendPnp(stack->pdo(), IRP_MN_STOP_DEVICE);
    return m_kernel->sendPnp(stack->pdo(), IRP_MN_START_DEVICE);
}

// Returns null for an unknown name, and also while rebuildStack has retired the old stack and not
// yet built the new one.
EsataDiskStack* KernelHost::disk(const std::u16string& pdoName)
{
    std::lock_guard guard(m_lock);
    auto it = m_disks.find(pdoName);
    return it == m_disks.end() ? nullptr : it->second->stack.get();
}

// Matches the device name without regard to case, and only when it ends there or goes on with a
// backslash. \\.\TELMUDRV and \\.\telmudrv\x match, while \\.\telmudrv2 does not.
bool KernelHost::routes(const std::wstring& path)
{
    static const std::wstring kPrefix = L"\\\\.\\telmudrv";
    if (path.size() < kPrefix.size())
        return false;
    return lowerText(path.substr(0, kPrefix.size())) == kPrefix && (path.size() == kPrefix.size() || path[kPrefix.size()] == L'\\');
}

uint32_t KernelHost::open(const std::wstring& path, const Caller& caller, uint64_t client, uint64_t* handle)
{
    *handle = 0;
    if (!routes(path))
        return 2;
    FILE_OBJECT* file = nullptr;
    NTSTATUS status;
    {
        CallerScope scope(caller);
        // The file is opened in the caller's own context and without m_lock. The handle is
        // recorded only after success, so a failed open leaves nothing to clean up and the handle
        // at 0.
        status = m_kernel->createFile(nsh::kernel::toU16(path), GENERIC_READ | GENERIC_WRITE, UserMode, &file);
    }
    if (!NT_SUCCESS(status))
        return win32Error(status);
    auto record = std::make_shared<Handle>();
    record->kernel = m_kernel.get();
    record->file = file;
    record->client = client;
    std::lock_guard guard(m_lock);
    *handle = m_nextHandle++;
    m_handles[*handle] = record;
    return 0;
}

// Returns a shared reference, so the record stays alive for the caller even if another thread
// closes the handle meanwhile.
std::shared_ptr<KernelHost::Handle> KernelHost::find(uint64_t handle) const
{
    std::lock_guard guard(m_lock);
    auto it = m_handles.find(handle);
    return it == m_handles.end() ? nullptr : it->second;
}

uint32_t KernelHost::deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength,
                                   std::vector<uint8_t>* output, const Caller& caller)
{
    auto record = find(handle);
    if (!record)
        return 6; // ERROR_INVALID_HANDLE
    output->assign(outputLength, 0);
    nsh::kernel::IoResult result;
    {
        CallerScope scope(caller);
        result = m_kernel->deviceControl(record->file, code, input.data(), static_cast<ULONG>(input.size()), output->data(), outputLength, UserMode);
    }
    record->lastStatus = result.status;
    // Only error statuses drop the output; a warning keeps the data that came with it. The size is
    // also limited to the buffer, so an information value of 40 for a 24-byte buffer returns 24
    // bytes.
    output->resize(NT_ERROR(result.status) ? 0 : std::min<size_t>(result.information, outputLength));
    return win32Error(result.status);
}

uint32_t KernelHost::read(uint64_t handle, uint64_t offset, uint32_t length, std::vector<uint8_t>* data, const Caller& caller)
{
    auto record = find(handle);
    if (!record)
        return 6;
    data->assign(length, 0);
    nsh::kernel::IoResult result;
    {
        CallerScope scope(caller);
        result = m_kernel->read(record->file, data->data(), length, offset, UserMode);
    }
    record->lastStatus = result.status;
    data->resize(NT_ERROR(result.status) ? 0 : std::min<size_t>(result.information, length));
    return win32Error(result.status);
}

uint32_t KernelHost::write(uint64_t handle, uint64_t offset, const std::vector<uint8_t>& data, uint32_t* written, const Caller& caller)
{
    *written = 0;
    auto record = find(handle);
    if (!record)
        return 6;
    nsh::kernel::IoResult result;
    {
        CallerScope scope(caller);
        result = m_kernel->write(record->file, data.data(), static_cast<ULONG>(data.size()), offset, UserMode);
    }
    record->lastStatus = result.status;
    // The count is passed on only for success, so after any other status the caller sees 0 bytes
    // written.
    if (NT_SUCCESS(result.status))
        *written = static_cast<uint32_t>(result.information);
    return win32Error(result.status);
}

void KernelHost::close(uint64_t handle)
{
    std::shared_ptr<Handle> record;
    {
        std::lock_guard guard(m_lock);
        auto it = m_handles.find(handle);
        if (it == m_handles.end())
            return;
        record = it->second;
        m_handles.erase(it);
    }
    // The handle closes when the last request on it has finished.
}

void KernelHost::closeClient(uint64_t client)
{
    std::vector<std::shared_ptr<Handle>> closing;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_handles.begin(); it != m_handles.end();) {
            if (it->second->client == client) {
                // The extra reference keeps each record alive past the erase. The files then close
                // when the vector is destroyed, after the lock has been released.
                closing.push_back(it->second);
                it = m_handles.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Gives the full NTSTATUS of the last read, write or control on the handle, which the Win32 code
// returned by those calls does not carry.
NTSTATUS KernelHost::lastStatus(uint64_t handle) const
{
    auto record = find(handle);
    return record ? record->lastStatus.load() : STATUS_INVALID_PARAMETER;
}

} // namespace nsh::simulator::kernelhost
