// The kernel host in the running machine: the filter layers that build the disks' kernel
// stacks, the control device's layer that carries the programs' handles to the kernel host, and
// the volumes that follow the kernel's.
#include "simulator/kernel/MachineKernel.h"

#include "platform/device/DeviceErrors.h"
#include "platform/registry/RegistryKey.h"
#include "remotecommsdriver/source/inc/TelmuIoctl.h"
#include "simulator/firmware/EsataK7Firmware.h"
#include "simulator/firmware/K7BusBridge.h"
#include "simulator/CaseText.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace nsh::simulator::kernelhost {

namespace {

using nsh::registry::Access;
using nsh::registry::Hive;
using nsh::registry::RegistryKey;
using nsh::registry::Result;

// What the controller lets through, from the machine file's transports of the drive. A USB or
// FireWire disk's port (the mass-storage or SBP-2 driver) carries transfers and SCSI requests only.
ControllerPolicy policyOf(const std::vector<std::string>& transports, const std::string& bus)
{
    auto has = [&](const char* name) { return std::find(transports.begin(), transports.end(), name) != transports.end(); };
    const bool scsiOnly = bus == "usb" || bus == "firewire";
    ControllerPolicy policy;
    policy.service = bus == "usb" ? "USBSTOR" : bus == "firewire" ? "SBP2PORT" : policy.service;
    policy.verify = policy.rawTransfers = has("sector");
    policy.scsiPassThrough = has("scsi");
    policy.ataPassThrough = !scsiOnly && has("ata");
    policy.idePassThrough = !scsiOnly && has("ide");
    policy.smartIoctl = !scsiOnly && has("smart");
    policy.smartMiniport = !scsiOnly && has("miniport");
    return policy;
}

// What the port of a disk's kernel stack answers from: the firmware model itself, and the eSATA
// bridge chip when the drive has one (the chip alone stands for an eSATA k7, as it is what the
// controller reaches).
struct StackFirmware {
    DriveFirmware* firmware = nullptr;
    EsataBridgeChip* chip = nullptr;
};

StackFirmware stackFirmware(const DiskStackInfo& info)
{
    if (auto* k7 = dynamic_cast<EsataK7Firmware*>(info.firmware.get()))
        return {&k7->chip(), &k7->chip()};
    if (auto* bridge = dynamic_cast<K7BusBridgeFirmware*>(info.firmware.get()))
        return {bridge, &bridge->chip()};
    return {info.firmware.get(), nullptr};
}

void writeValue(RegistryKey& key, const std::string& name, const DeviceValue& value)
{
    std::wstring wide(name.begin(), name.end());
    switch (value.type) {
    case DeviceValue::Type::String:
        key.setString(wide, value.text);
        break;
    case DeviceValue::Type::MultiString:
        key.setMultiString(wide, value.strings);
        break;
    case DeviceValue::Type::Dword:
        key.setDWord(wide, value.number);
        break;
    case DeviceValue::Type::Binary:
        key.setBinary(wide, value.bytes);
        break;
    }
}

// The disk's UpperFilters and device-key values where the kernel reads them: the instance key
// and its "Device Parameters" subkey.
void copyToRegistry(const DiskStackInfo& info)
{
    const std::wstring path = instanceKeyPath(info.instanceId);
    RegistryKey instance;
    if (RegistryKey::create(Hive::LocalMachine, path, instance) != Result::Success)
        return;
    instance.setMultiString(L"UpperFilters", info.upperFilters);
    RegistryKey parameters;
    if (RegistryKey::create(Hive::LocalMachine, path + L"\\Device Parameters", parameters) != Result::Success)
        return;
    bool method = false;
    for (const auto& [name, value] : info.deviceKeyValues) {
        writeValue(parameters, name, value);
        method = method || name == "TELMU_METHOD";
    }
    if (!method)
        parameters.deleteValue(L"TELMU_METHOD");
}

nsh::kernel::Caller kernelCaller(const Caller& caller, bool fromLayer)
{
    if (fromLayer)
        return nsh::kernel::Caller::systemAccount();
    bool administrator = Machine::isAdministrator(caller);
    return {administrator, administrator, administrator};
}

} // namespace

std::wstring instanceKeyPath(const std::wstring& instanceId) { return L"System\\CurrentControlSet\\Enum\\" + instanceId; }

bool installDriverService(const std::wstring& service, std::string& error)
{
    const std::wstring path = KernelHost::serviceKeyPath(service);
    RegistryKey key;
    if (RegistryKey::open(Hive::LocalMachine, path, Access::Read, key) == Result::Success)
        return true;
    std::wstring image = service.substr(0, service.find(L'_'));
    if (RegistryKey::create(Hive::LocalMachine, path, key) != Result::Success
        || key.setDWord(L"Type", 1) != Result::Success // a kernel driver
        || key.setDWord(L"Start", 3) != Result::Success // started on demand (by PnP, for its devices)
        || key.setDWord(L"ErrorControl", 1) != Result::Success
        || key.setString(L"ImagePath", L"System32\\drivers\\" + image + L".sys") != Result::Success) {
        error = "cannot write the driver's service entry";
        return false;
    }
    return true;
}

class FilterLayer;
class ControlLayer;

struct MachineKernel::State {
    std::unique_ptr<KernelHost> host;
    std::mutex lock;
    bool named = false;
    std::map<std::wstring, std::weak_ptr<FilterLayer>> filters; // started filters by PDO name

    // After a filter's stack came or went: the control device's names follow the driver.
    void updateControlNames(const std::shared_ptr<State>& self, LayerHost& layerHost);
    // After a request on the control device: the machine's volumes follow the kernel's.
    void syncVolumes();
    // After a handle of the control device on the disk of PDONAME closed: the volumes it kept
    // away are mounted again where the disk can be read, and the machine's follow.
    void afterClose(const std::wstring& pdoName);
};

// The machine's partitions that have a volume, as the kernel's disk makes its volumes of them.
std::vector<PartitionConfig> partitionConfigs(const std::vector<DiskStackInfo::Partition>& partitions)
{
    std::vector<PartitionConfig> configs;
    for (const auto& p : partitions) {
        auto brace = p.guidName.find(L'{');
        if (brace == std::wstring::npos)
            continue; // a reserved partition: no volume
        PartitionConfig partition;
        partition.number = p.number;
        partition.offset = p.offset;
        partition.length = p.length;
        partition.letter = p.letter;
        partition.guid = std::string(p.guidName.begin() + static_cast<std::ptrdiff_t>(brace), p.guidName.end());
        configs.push_back(partition);
    }
    return configs;
}

// The machine's volumes of a disk, reached by the kernel's volumes as the system account: by the
// partition link of the machine's disk, as programs find them.
MachineVolumes machineVolumesOf(LayerHost& host, const DiskStackInfo& info)
{
    MachineVolumes volumes;
    const std::wstring disk = L"\\Device\\Harddisk" + std::to_wstring(info.diskNumber);
    LayerHost* layerHost = &host;
    volumes.open = [layerHost, disk](uint32_t partition) {
        uint32_t error = 0;
        return layerHost->openDevice(disk + L"\\Partition" + std::to_wstring(partition), 0xC0000000u, 3, error);
    };
    volumes.control = [layerHost](uint64_t handle, ULONG code) {
        IoRequest request;
        request.kind = IoKind::Control;
        request.code = code;
        return layerHost->sendRequest(handle, request).ok;
    };
    volumes.close = [layerHost](uint64_t handle) { layerHost->closeDevice(handle); };
    volumes.letter = info.volumeLetter;
    if (auto now = info.partitionsNow)
        volumes.partitions = [now] { return partitionConfigs(now()); };
    return volumes;
}

// The layer above an eSATA disk's disk layer that holds the disk's kernel stack for as long as
// it lives. It is the filter when the disk's UpperFilters names it; otherwise it only stands for
// the port and disk drivers' stack in the kernel (nameless, not one of the machine's filters),
// which the driver's control device opens by the PDO's name.
class FilterLayer : public DeviceLayer, public std::enable_shared_from_this<FilterLayer> {
public:
    FilterLayer(std::shared_ptr<MachineKernel::State> state, DiskStackInfo info, StackFirmware firmware, bool filter)
        : m_state(std::move(state)), m_info(std::move(info)), m_firmware(firmware), m_filter(filter)
    {
    }

    std::string layerName() const override { return m_filter ? "TELMUDRV" : ""; }

    // The filter judges every request on the disk's path: it enters the kernel at the top of the
    // disk's stack, and what the driver lets through comes back to the machine's layers below.
    ControlReply dispatch(IoRequest& request) override
    {
        EsataDiskStack* stack = m_filter ? startedStack() : nullptr;
        return stack ? throughKernel(*stack, request) : callLower(request);
    }

    void started(LayerHost& host) override
    {
        {
            std::lock_guard guard(m_mutex);
            if (m_gone)
                return;
            m_layerHost = &host;
            copyToRegistry(m_info);
            EsataDiskConfig config;
            config.pdoName = nsh::kernel::toU16(m_info.pdoName);
            config.diskNumber = m_info.diskNumber;
            config.length = m_info.length;
            config.controller = policyOf(m_info.transports, m_info.bus);
            config.instanceKey = instanceKeyPath(m_info.instanceId);
            config.partitions = partitionConfigs(m_info.partitions);
            auto onFirmware = m_info.onFirmware;
            config.onChip = [onFirmware](const std::function<void()>& work) {
                return onFirmware && onFirmware([&](DriveFirmware&) { work(); });
            };
            config.owner = m_info.firmware;
            config.machineVolumes = machineVolumes(host);
            m_state->host->addDisk(config, *m_firmware.firmware, m_firmware.chip);
            m_state->host->kernel().flushWorkItems();
            m_started = true;
        }
        {
            std::lock_guard guard(m_state->lock);
            m_state->filters[m_info.pdoName] = weak_from_this();
        }
        m_state->updateControlNames(m_state, host);
    }

    // The driver's volumes that a closed handle kept away (its upload owned the disk) are the file
    // system's again where the disk can be read now.
    void mountDismounted()
    {
        if (EsataDiskStack* stack = startedStack())
            stack->mountDismounted();
    }

    void removed() override { remove(false); }
    void surpriseRemoved() override { remove(true); }

    // The machine's volume of a partition leaves while the kernel's volume of it is dismounted;
    // the others stay.
    void syncVolumes()
    {
        std::lock_guard guard(m_mutex);
        if (!m_started || m_gone)
            return;
        EsataDiskStack* stack = m_state->host->disk(nsh::kernel::toU16(m_info.pdoName));
        if (!stack)
            return;
        std::set<uint32_t> hidden = stack->dismountedPartitions();
        if (hidden == m_hiddenPartitions)
            return;
        m_hiddenPartitions = hidden;
        if (m_info.hideVolumes)
            m_info.hideVolumes(hidden);
    }

private:
    MachineVolumes machineVolumes(LayerHost& host) { return machineVolumesOf(host, m_info); }

    EsataDiskStack* startedStack()
    {
        std::lock_guard guard(m_mutex);
        if (!m_started || m_gone)
            return nullptr;
        return m_state->host->disk(nsh::kernel::toU16(m_info.pdoName));
    }

    // One request of the machine's path as a request of the kernel's disk stack, on a file object
    // of its own (so that it is never the owner's). The answer is the machine's when the request
    // got through to the disk, else the driver's refusal.
    ControlReply throughKernel(EsataDiskStack& stack, IoRequest& request)
    {
        nsh::kernel::Kernel& kernel = m_state->host->kernel();
        FILE_OBJECT* file = nullptr;
        NTSTATUS status;
        {
            nsh::kernel::CallerScope scope(nsh::kernel::Caller::systemAccount());
            status = kernel.createFile(nsh::kernel::toU16(m_info.pdoName), GENERIC_READ | GENERIC_WRITE, KernelMode, &file);
        }
        if (!NT_SUCCESS(status))
            return failedReply(nsh::kernel::win32Error(status));
        bool reached = false;
        ControlReply below;
        stack.addPassage(file, [&](IRP* irp) { return toMachine(irp, request, reached, below); });
        KPROCESSOR_MODE mode = request.fromLayer ? KernelMode : UserMode;
        ControlReply reply;
        nsh::kernel::IoResult result;
        {
            nsh::kernel::CallerScope scope(kernelCaller(request.caller, request.fromLayer));
            switch (request.kind) {
            case IoKind::Control:
                reply.out.assign(request.outSize, 0);
                result = kernel.deviceControl(file, request.code, request.in.data(), static_cast<ULONG>(request.in.size()),
                                              reply.out.data(), request.outSize, mode);
                break;
            case IoKind::Read:
                reply.data.assign(request.dataInSize, 0);
                result = kernel.read(file, reply.data.data(), request.dataInSize, request.offset, mode);
                break;
            case IoKind::Write:
                result = kernel.write(file, request.dataOut.data(), static_cast<ULONG>(request.dataOut.size()), request.offset, mode);
                break;
            }
        }
        stack.removePassage(file);
        kernel.closeFile(file);
        if (reached)
            return below;
        // A refusal may be a warning status (STATUS_DEVICE_BUSY): anything but success fails.
        if (!NT_SUCCESS(result.status))
            return failedReply(nsh::kernel::win32Error(result.status));
        // Answered by the driver itself (a read of an owned disk sees zeros).
        reply.ok = true;
        size_t information = static_cast<size_t>(result.information);
        if (request.kind == IoKind::Control)
            reply.out.resize(std::min(information, reply.out.size()));
        else if (request.kind == IoKind::Read)
            reply.data.resize(std::min(information, reply.data.size()));
        else
            reply.written = static_cast<uint32_t>(std::min<size_t>(information, request.dataOut.size()));
        return reply;
    }

    // The request as the filters passed it down (a split verify's starts one sector later), to
    // the machine's layer below; the IRP completes with the machine's answer.
    NTSTATUS toMachine(IRP* irp, const IoRequest& original, bool& reached, ControlReply& below)
    {
        IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        IoRequest down = original;
        uint8_t* buffer = irp->MdlAddress ? static_cast<uint8_t*>(irp->MdlAddress->MappedSystemVa)
                                          : static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        ULONG room = 0;
        switch (location->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL: {
            ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
            room = location->Parameters.DeviceIoControl.OutputBufferLength;
            down.kind = IoKind::Control;
            down.code = location->Parameters.DeviceIoControl.IoControlCode;
            down.in.assign(buffer, buffer ? buffer + in : buffer);
            down.outSize = room;
            break;
        }
        case IRP_MJ_READ:
            room = location->Parameters.Read.Length;
            down.kind = IoKind::Read;
            down.offset = static_cast<uint64_t>(location->Parameters.Read.ByteOffset.QuadPart);
            down.dataInSize = room;
            break;
        default: {
            ULONG length = location->Parameters.Write.Length;
            down.kind = IoKind::Write;
            down.offset = static_cast<uint64_t>(location->Parameters.Write.ByteOffset.QuadPart);
            down.dataOut.assign(buffer, buffer ? buffer + length : buffer);
            break;
        }
        }
        below = callLower(down);
        reached = true;
        ULONG_PTR information = 0;
        if (below.ok && location->MajorFunction != IRP_MJ_WRITE && buffer) {
            const std::vector<uint8_t>& answer = location->MajorFunction == IRP_MJ_READ ? below.data : below.out;
            information = std::min<size_t>(answer.size(), room);
            if (information)
                std::memcpy(buffer, answer.data(), information);
        } else if (below.ok) {
            information = below.written;
        }
        // The completion may free the request: its status is kept apart.
        const NTSTATUS status = below.ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    void remove(bool surprise)
    {
        LayerHost* host = nullptr;
        {
            std::lock_guard guard(m_mutex);
            m_gone = true;
            if (!m_started)
                return;
            m_started = false;
            host = m_layerHost;
        }
        {
            std::lock_guard guard(m_state->lock);
            auto it = m_state->filters.find(m_info.pdoName);
            if (it != m_state->filters.end() && it->second.lock().get() == this)
                m_state->filters.erase(it);
        }
        // Outside the layer's lock: the removal waits for the disk's requests in progress.
        m_state->host->removeDisk(nsh::kernel::toU16(m_info.pdoName), surprise);
        m_state->host->kernel().flushWorkItems();
        if (host)
            m_state->updateControlNames(m_state, *host);
    }

    std::shared_ptr<MachineKernel::State> m_state;
    DiskStackInfo m_info;
    StackFirmware m_firmware;
    const bool m_filter;
    std::mutex m_mutex;
    LayerHost* m_layerHost = nullptr;
    bool m_started = false;
    bool m_gone = false;
    std::set<uint32_t> m_hiddenPartitions;
};

// The driver's control device in the machine's name table: every machine handle on it is one
// kernel handle.
class ControlLayer : public DeviceLayer {
public:
    explicit ControlLayer(std::shared_ptr<MachineKernel::State> state) : m_state(std::move(state)) {}

    std::string layerName() const override { return "TELMUDRV control"; }
    // The control device's own descriptor decides who may open it (in the kernel host).
    bool dataNeedsAdministrator() const override { return false; }

    uint32_t create(const std::wstring&, const Caller&) override { return nsh::device::kErrorAccessDenied; }

    uint32_t open(uint64_t handle, const std::wstring& rest, const Caller& caller) override
    {
        uint64_t kernelHandle = 0;
        uint32_t error = m_state->host->open(L"\\\\.\\TELMUDRV" + rest, kernelCaller(caller, false), handle, &kernelHandle);
        if (error != 0)
            return error;
        std::lock_guard guard(m_mutex);
        m_handles[handle] = {kernelHandle, rest};
        return 0;
    }

    ControlReply dispatch(IoRequest& request) override
    {
        uint64_t kernelHandle = 0;
        {
            std::lock_guard guard(m_mutex);
            auto it = m_handles.find(request.handle);
            if (it == m_handles.end())
                return failedReply(nsh::device::kErrorInvalidHandle);
            kernelHandle = it->second.kernelHandle;
        }
        KernelHost& host = *m_state->host;
        nsh::kernel::Caller caller = kernelCaller(request.caller, request.fromLayer);
        ControlReply reply;
        switch (request.kind) {
        case IoKind::Control:
            reply.error = host.deviceControl(kernelHandle, request.code, request.in, request.outSize, &reply.out, caller);
            break;
        case IoKind::Read:
            reply.error = host.read(kernelHandle, request.offset, request.dataInSize, &reply.data, caller);
            break;
        case IoKind::Write:
            reply.error = host.write(kernelHandle, request.offset, request.dataOut, &reply.written, caller);
            break;
        }
        reply.ok = reply.error == 0;
        m_state->syncVolumes();
        return reply;
    }

    void closed(uint64_t handle) override
    {
        Opened opened;
        {
            std::lock_guard guard(m_mutex);
            auto it = m_handles.find(handle);
            if (it == m_handles.end())
                return;
            opened = it->second;
            m_handles.erase(it);
        }
        m_state->host->close(opened.kernelHandle);
        m_state->afterClose(opened.pdoName);
    }

private:
    struct Opened {
        uint64_t kernelHandle = 0;
        std::wstring pdoName; // the rest of the path: the disk's PDO name
    };
    std::shared_ptr<MachineKernel::State> m_state;
    std::mutex m_mutex;
    std::map<uint64_t, Opened> m_handles; // machine handle -> kernel handle and its disk
};

void MachineKernel::State::updateControlNames(const std::shared_ptr<State>& self, LayerHost& layerHost)
{
    std::lock_guard guard(lock);
    bool running = host->serviceRunning(TELMU_SERVICE_NAME_X64);
    if (running && !named) {
        named = layerHost.createDevice(TELMU_DEVICE_NAME, std::make_shared<ControlLayer>(self));
        if (named)
            layerHost.createSymbolicLink(TELMU_LINK_NAME, TELMU_DEVICE_NAME);
    } else if (!running && named) {
        layerHost.deleteSymbolicLink(TELMU_LINK_NAME);
        layerHost.deleteDevice(TELMU_DEVICE_NAME);
        named = false;
    }
}

void MachineKernel::State::syncVolumes()
{
    std::vector<std::shared_ptr<FilterLayer>> started;
    {
        std::lock_guard guard(lock);
        for (auto& [pdo, filter] : filters)
            if (auto layer = filter.lock())
                started.push_back(layer);
    }
    for (auto& filter : started)
        filter->syncVolumes();
}

void MachineKernel::State::afterClose(const std::wstring& pdoName)
{
    std::shared_ptr<FilterLayer> closedOn;
    {
        std::lock_guard guard(lock);
        for (auto& [pdo, filter] : filters)
            if (sameTextNoCase(pdo, pdoName))
                closedOn = filter.lock();
    }
    if (closedOn)
        closedOn->mountDismounted();
    syncVolumes();
}

MachineKernel::MachineKernel(Machine& machine, HostOptions options) : m_machine(machine), m_state(std::make_shared<State>())
{
    m_state->host = std::make_unique<KernelHost>(std::move(options));
    std::weak_ptr<State> weak = m_state;
    machine.addStackProvider("TELMUDRV", [weak](const DiskStackInfo& info) {
        std::vector<std::shared_ptr<DeviceLayer>> layers;
        auto state = weak.lock();
        StackFirmware firmware = stackFirmware(info);
        if (!state || !firmware.firmware || info.cdRom || info.bus == "floppy")
            return layers;
        bool named = std::any_of(info.upperFilters.begin(), info.upperFilters.end(),
                                 [](const std::wstring& filter) { return sameTextNoCase(filter, TELMU_SERVICE_NAME_X64); });
        // A disk has its port and disk drivers in the kernel, with the filter above them, when its
        // UpperFilters names the filter. An eSATA disk over a bridge chip, and every USB and
        // FireWire disk (the co-installer's candidates), has them without the filter too, so the
        // driver reaches it by its PDO's name while the co-installer finds its method.
        bool candidate = (info.bus == "esata" && firmware.chip) || info.bus == "usb" || info.bus == "firewire";
        if (named || candidate)
            layers.push_back(std::make_shared<FilterLayer>(state, info, firmware, named));
        return layers;
    });
}

MachineKernel::~MachineKernel() = default;

KernelHost& MachineKernel::host() { return *m_state->host; }

uint32_t MachineKernel::startService(const std::wstring& service)
{
    uint32_t error = m_state->host->startService(service);
    m_state->updateControlNames(m_state, m_machine);
    return error;
}

uint32_t MachineKernel::stopService(const std::wstring& service)
{
    uint32_t error = m_state->host->stopService(service);
    m_state->updateControlNames(m_state, m_machine);
    return error;
}

} // namespace nsh::simulator::kernelhost
