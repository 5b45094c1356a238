// The kernel model behind Wdm.h: object namespace, reference counts, IRPs and their completion,
// dispatcher objects on one clock, the worker thread, pool, registry, traces and port I/O; and the
// host-side Kernel that drives and observes it.
#include "platform/kernel/Kernel.h"

#include "platform/kernel/Uart.h"
#include "platform/registry/RegistryKey.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace nsh::kernel {

namespace {

Kernel* g_current = nullptr;
thread_local Caller t_caller = Caller::systemAccount();
thread_local char t_threadToken;

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string folded(std::u16string text)
{
    for (auto& c : text)
        c = fold(c);
    return text;
}

bool startsWithFolded(const std::u16string& text, const std::u16string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (fold(text[i]) != fold(prefix[i]))
            return false;
    return true;
}

// "\\.\X", "\??\X", "\GLOBAL??\X" and "\DosDevices\Global\X" all name "\DosDevices\X".
std::u16string normalise(const std::u16string& path)
{
    static const std::u16string kDos = u"\\DosDevices\\";
    for (const std::u16string prefix : {u"\\\\.\\", u"\\??\\", u"\\GLOBAL??\\"})
        if (startsWithFolded(path, prefix))
            return normalise(kDos + path.substr(prefix.size()));
    if (startsWithFolded(path, kDos + u"Global\\"))
        return kDos + path.substr(kDos.size() + 7);
    return path;
}

enum class ObjectKind { Device, File };

struct ObjectRecord {
    ObjectKind kind;
    LONG references = 0;
    bool deleted = false;
};

struct NamedObject {
    DEVICE_OBJECT* device = nullptr;
    std::u16string linkTarget; // non-empty for a symbolic link
    std::u16string name;
};

enum class IrpKind { Threaded, Allocated };

struct IrpBlock {
    IRP irp{};
    IrpKind kind = IrpKind::Allocated;
    bool bufferedOutput = false;
    void* userOutput = nullptr;
    ULONG outputLength = 0;
    std::vector<uint8_t> system;
    MDL mdl{};
    std::vector<IO_STACK_LOCATION> stack;
};

struct WorkEntry {
    IO_WORKITEM* item;
    PIO_WORKITEM_ROUTINE routine;
    void* context;
};

struct HandleEntry {
    FILE_OBJECT* file = nullptr;
    std::u16string link;
    std::wstring keyPath;
    bool isKey = false;
};

struct DriverRecord {
    std::unique_ptr<DRIVER_OBJECT> object;
    std::unique_ptr<DRIVER_EXTENSION> extension;
    std::u16string name;
    std::u16string serviceKey;
    std::map<void*, void*> extensions;
};

struct SecurityRecord {
    bool system = false;
    bool administrators = false;
};

NTSTATUS invalidRequest(DEVICE_OBJECT*, IRP* irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace


} // namespace nsh::kernel

struct IO_WORKITEM {
    DEVICE_OBJECT* device;
};

namespace nsh::kernel {

struct Kernel::State {
    mutable std::mutex lock;
    std::condition_variable changed;

    bool virtualClock = false;
    bool autoAdvance = false;
    int64_t virtualNow = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    ULONG major = 6, minor = 1, build = 7601;

    std::map<std::u16string, NamedObject> names; // folded name -> object
    std::map<void*, ObjectRecord> objects;
    std::map<IRP*, std::unique_ptr<IrpBlock>> irps;
    std::map<DEVICE_OBJECT*, std::wstring> deviceKeys;
    std::map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 0x100;
    std::map<DRIVER_OBJECT*, std::unique_ptr<DriverRecord>> drivers;

    std::deque<WorkEntry> work;
    bool workerBusy = false;
    bool stopping = false;
    std::thread worker;

    std::map<void*, std::pair<ULONG, size_t>> pool;
    std::map<ULONG, int> poolFailures;

    std::vector<std::string> traces;
    std::function<void(const std::string&)> traceSink;
    int breakpoints = 0;

    std::vector<std::unique_ptr<Uart>> uarts;
    std::vector<PortWrite> portWrites;

    std::function<void(DEVICE_OBJECT*, DEVICE_RELATION_TYPE)> invalidation;
    int invalidations = 0;

    int64_t nowLocked() const
    {
        if (virtualClock)
            return virtualNow;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 100;
    }

    void freeDevice(DEVICE_OBJECT* device)
    {
        objects.erase(device);
        deviceKeys.erase(device);
        ::operator delete(device->DeviceExtension);
        delete[] device->Name.Buffer;
        delete static_cast<SecurityRecord*>(device->Security);
        delete device;
    }
};

namespace {

Kernel::State& st()
{
    if (!g_current)
        throw std::logic_error("no kernel");
    return Kernel::current().state();
}

IrpBlock* blockOf(IRP* irp)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.irps.find(irp);
    return it == s.irps.end() ? nullptr : it->second.get();
}

IRP* newIrp(CCHAR stackSize, IrpKind kind)
{
    auto block = std::make_unique<IrpBlock>();
    block->kind = kind;
    block->stack.assign(static_cast<size_t>(std::max<int>(stackSize, 1)), IO_STACK_LOCATION{});
    IRP* irp = &block->irp;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = block->stack.data() + stackSize;
    auto& s = st();
    std::lock_guard guard(s.lock);
    s.irps.emplace(irp, std::move(block));
    return irp;
}

void deleteIrp(IRP* irp)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    s.irps.erase(irp);
}

// Prepares a device-control request in the next stack location.
IRP* buildIoctl(ULONG code, DEVICE_OBJECT* device, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                bool internal, KEVENT* event, IO_STATUS_BLOCK* status, KPROCESSOR_MODE mode, FILE_OBJECT* file, int major)
{
    IRP* irp = newIrp(device->StackSize, IrpKind::Threaded);
    IrpBlock* block = blockOf(irp);
    block->system.assign(std::max(inputLength, outputLength), 0);
    if (input && inputLength)
        std::memcpy(block->system.data(), input, inputLength);
    irp->AssociatedIrp.SystemBuffer = block->system.empty() ? nullptr : block->system.data();
    irp->UserBuffer = output;
    block->bufferedOutput = true;
    block->userOutput = output;
    block->outputLength = output ? outputLength : 0;
    irp->Flags = IRP_BUFFERED_IO;
    irp->UserIosb = status;
    irp->UserEvent = event;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(major >= 0 ? major : (internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL));
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->FileObject = file;
    return irp;
}

IRP* buildTransfer(ULONG major, DEVICE_OBJECT* device, void* buffer, ULONG length, uint64_t offset, KEVENT* event,
                   IO_STATUS_BLOCK* status, KPROCESSOR_MODE mode, FILE_OBJECT* file)
{
    IRP* irp = newIrp(device->StackSize, IrpKind::Threaded);
    IrpBlock* block = blockOf(irp);
    if (device->Flags & DO_BUFFERED_IO) {
        block->system.assign(length, 0);
        if (major == IRP_MJ_WRITE && length)
            std::memcpy(block->system.data(), buffer, length);
        irp->AssociatedIrp.SystemBuffer = block->system.empty() ? nullptr : block->system.data();
        if (major == IRP_MJ_READ) {
            block->bufferedOutput = true;
            block->userOutput = buffer;
            block->outputLength = length;
        }
        irp->Flags = IRP_BUFFERED_IO;
    } else {
        block->mdl.MappedSystemVa = buffer;
        block->mdl.ByteCount = length;
        block->mdl.MdlFlags = MDL_PAGES_LOCKED;
        irp->MdlAddress = &block->mdl;
    }
    irp->UserBuffer = buffer;
    irp->UserIosb = status;
    irp->UserEvent = event;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(major);
    next->Parameters.Read.Length = length;
    next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    next->FileObject = file;
    return irp;
}

IoResult sendAndWait(DEVICE_OBJECT* device, IRP* irp, KEVENT& event, IO_STATUS_BLOCK& status)
{
    NTSTATUS sent = IoCallDriver(device, irp);
    if (sent == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
        sent = status.Status;
    }
    (void)sent;
    return {status.Status, status.Information};
}

std::wstring hklmPathOf(const std::u16string& registryPath)
{
    static const std::u16string kMachine = u"\\Registry\\Machine\\";
    std::u16string rest = startsWithFolded(registryPath, kMachine) ? registryPath.substr(kMachine.size()) : registryPath;
    return toWide(rest);
}

void copyName(UNICODE_STRING& target, const std::u16string& text)
{
    target.Buffer = new WCHAR[text.size() + 1];
    std::copy(text.begin(), text.end(), target.Buffer);
    target.Buffer[text.size()] = 0;
    target.Length = static_cast<USHORT>(text.size() * 2);
    target.MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
}

NTSTATUS resolve(const std::u16string& path, DEVICE_OBJECT** device, std::u16string* rest)
{
    auto& s = st();
    std::u16string current = normalise(path);
    for (int depth = 0; depth < 16; ++depth) {
        std::u16string key = folded(current);
        bool found = false;
        for (size_t end = key.size(); end > 0; --end) {
            if (end != key.size() && key[end] != u'\\')
                continue;
            auto it = s.names.find(key.substr(0, end));
            if (it == s.names.end())
                continue;
            if (!it->second.linkTarget.empty()) {
                current = normalise(it->second.linkTarget + current.substr(end));
                found = true;
                break;
            }
            *device = it->second.device;
            *rest = current.substr(end);
            return STATUS_SUCCESS;
        }
        if (!found)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

DEVICE_OBJECT* topOf(DEVICE_OBJECT* device)
{
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

void referenceLocked(Kernel::State& s, void* object)
{
    auto it = s.objects.find(object);
    if (it != s.objects.end())
        ++it->second.references;
}

} // namespace

// ---- Kernel -----------------------------------------------------------------------------------

CallerScope::CallerScope(const Caller& caller) : m_previous(t_caller) { t_caller = caller; }
CallerScope::~CallerScope() { t_caller = m_previous; }

Kernel::Kernel() : m_state(std::make_unique<State>())
{
    if (g_current)
        throw std::logic_error("a kernel is already running");
    g_current = this;
    m_state->worker = std::thread([this] {
        auto& s = *m_state;
        std::unique_lock lock(s.lock);
        for (;;) {
            s.changed.wait(lock, [&] { return s.stopping || !s.work.empty(); });
            if (s.work.empty())
                return;
            WorkEntry entry = s.work.front();
            s.work.pop_front();
            s.workerBusy = true;
            lock.unlock();
            {
                CallerScope scope(Caller::systemAccount());
                entry.routine(entry.item->device, entry.context);
            }
            lock.lock();
            s.workerBusy = false;
            s.changed.notify_all();
        }
    });
}

Kernel::~Kernel()
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
        m_state->changed.notify_all();
    }
    m_state->worker.join();
    auto& s = *m_state;
    // Whatever the drivers left behind goes with the kernel.
    s.irps.clear();
    std::vector<void*> left;
    for (auto& [object, record] : s.objects)
        left.push_back(object);
    for (void* object : left) {
        auto kind = s.objects[object].kind;
        if (kind == ObjectKind::Device) {
            s.freeDevice(static_cast<DEVICE_OBJECT*>(object));
        } else {
            auto* file = static_cast<FILE_OBJECT*>(object);
            delete[] file->FileName.Buffer;
            delete file;
            s.objects.erase(object);
        }
    }
    for (auto& [block, info] : s.pool)
        ::operator delete(block);
    g_current = nullptr;
}

Kernel& Kernel::current()
{
    if (!g_current)
        throw std::logic_error("no kernel");
    return *g_current;
}

void Kernel::useVirtualClock(bool autoAdvance)
{
    std::lock_guard guard(m_state->lock);
    m_state->virtualClock = true;
    m_state->autoAdvance = autoAdvance;
    m_state->virtualNow = 0;
}

void Kernel::setAutoAdvance(bool autoAdvance)
{
    std::lock_guard guard(m_state->lock);
    m_state->autoAdvance = autoAdvance;
    m_state->changed.notify_all();
}

void Kernel::advance(std::chrono::nanoseconds step)
{
    std::lock_guard guard(m_state->lock);
    m_state->virtualNow += step.count() / 100;
    m_state->changed.notify_all();
}

int64_t Kernel::now() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->nowLocked();
}

void Kernel::setVersion(ULONG major, ULONG minor, ULONG build)
{
    std::lock_guard guard(m_state->lock);
    m_state->major = major;
    m_state->minor = minor;
    m_state->build = build;
}

DRIVER_OBJECT* Kernel::createDriver(const std::u16string& name, const std::u16string& serviceKey)
{
    auto record = std::make_unique<DriverRecord>();
    record->object = std::make_unique<DRIVER_OBJECT>();
    record->extension = std::make_unique<DRIVER_EXTENSION>();
    record->name = name;
    record->serviceKey = serviceKey;
    DRIVER_OBJECT* driver = record->object.get();
    driver->DriverExtension = record->extension.get();
    driver->DriverExtension->DriverObject = driver;
    driver->DriverName = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), record->name.data()};
    driver->DriverExtension->ServiceKeyName = {static_cast<USHORT>(serviceKey.size() * 2), static_cast<USHORT>(serviceKey.size() * 2), record->serviceKey.data()};
    for (auto& entry : driver->MajorFunction)
        entry = invalidRequest;
    std::lock_guard guard(m_state->lock);
    m_state->drivers.emplace(driver, std::move(record));
    return driver;
}

void Kernel::deleteDriver(DRIVER_OBJECT* driver)
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->drivers.find(driver);
    if (it == m_state->drivers.end())
        return;
    for (auto& [id, extension] : it->second->extensions)
        ::operator delete(extension);
    m_state->drivers.erase(it);
}

void Kernel::setDeviceKey(DEVICE_OBJECT* device, const std::wstring& hklmPath)
{
    std::lock_guard guard(m_state->lock);
    m_state->deviceKeys[device] = hklmPath;
}

NTSTATUS Kernel::createFile(const std::u16string& path, ACCESS_MASK access, KPROCESSOR_MODE mode, FILE_OBJECT** file)
{
    *file = nullptr;
    DEVICE_OBJECT* named = nullptr;
    std::u16string rest;
    DEVICE_OBJECT* target = nullptr;
    {
        std::lock_guard guard(m_state->lock);
        NTSTATUS status = resolve(path, &named, &rest);
        if (!NT_SUCCESS(status))
            return status;
        if (mode == UserMode && named->Security) {
            auto* security = static_cast<SecurityRecord*>(named->Security);
            bool allowed = (security->system && t_caller.system) || (security->administrators && t_caller.administrator);
            if (!allowed)
                return STATUS_ACCESS_DENIED;
        }
        target = topOf(named);
        if (target->DeletePending)
            return STATUS_DELETE_PENDING;
        referenceLocked(*m_state, target);
    }
    auto* object = new FILE_OBJECT{};
    object->Type = 5;
    object->Size = sizeof(FILE_OBJECT);
    object->DeviceObject = target;
    copyName(object->FileName, rest);
    {
        std::lock_guard guard(m_state->lock);
        m_state->objects[object] = {ObjectKind::File, 1, false};
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    IRP* irp = newIrp(target->StackSize, IrpKind::Threaded);
    irp->UserIosb = &status;
    irp->UserEvent = &event;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = object;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->FileObject = object;
    next->Parameters.Create.Options = access;
    IoResult result = sendAndWait(target, irp, event, status);
    if (!NT_SUCCESS(result.status)) {
        {
            std::lock_guard guard(m_state->lock);
            m_state->objects.erase(object);
        }
        delete[] object->FileName.Buffer;
        delete object;
        ObDereferenceObject(target);
        return result.status;
    }
    *file = object;
    return STATUS_SUCCESS;
}

IoResult Kernel::deviceControl(FILE_OBJECT* file, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength, KPROCESSOR_MODE mode)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    DEVICE_OBJECT* device = IoGetRelatedDeviceObject(file);
    IRP* irp = buildIoctl(code, device, input, inputLength, output, outputLength, false, &event, &status, mode, file, -1);
    return sendAndWait(device, irp, event, status);
}

IoResult Kernel::read(FILE_OBJECT* file, void* buffer, ULONG length, uint64_t offset, KPROCESSOR_MODE mode)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    DEVICE_OBJECT* device = IoGetRelatedDeviceObject(file);
    IRP* irp = buildTransfer(IRP_MJ_READ, device, buffer, length, offset, &event, &status, mode, file);
    return sendAndWait(device, irp, event, status);
}

IoResult Kernel::write(FILE_OBJECT* file, const void* buffer, ULONG length, uint64_t offset, KPROCESSOR_MODE mode)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    DEVICE_OBJECT* device = IoGetRelatedDeviceObject(file);
    IRP* irp = buildTransfer(IRP_MJ_WRITE, device, const_cast<void*>(buffer), length, offset, &event, &status, mode, file);
    return sendAndWait(device, irp, event, status);
}

namespace {

void sendFileRequest(FILE_OBJECT* file, UCHAR major)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    DEVICE_OBJECT* device = file->DeviceObject;
    IRP* irp = newIrp(device->StackSize, IrpKind::Threaded);
    irp->UserIosb = &status;
    irp->UserEvent = &event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    sendAndWait(device, irp, event, status);
}

} // namespace

void Kernel::closeFile(FILE_OBJECT* file)
{
    sendFileRequest(file, IRP_MJ_CLEANUP);
    ObDereferenceObject(file);
}

NTSTATUS Kernel::sendPnp(DEVICE_OBJECT* device, UCHAR minor)
{
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    status.Status = STATUS_NOT_SUPPORTED;
    IRP* irp = newIrp(top->StackSize, IrpKind::Threaded);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->UserIosb = &status;
    irp->UserEvent = &event;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    if (minor == IRP_MN_QUERY_CAPABILITIES)
        next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    IoResult result = sendAndWait(top, irp, event, status);
    ObDereferenceObject(top);
    return result.status;
}

NTSTATUS Kernel::sendDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state)
{
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK status{};
    IRP* irp = newIrp(top->StackSize, IrpKind::Threaded);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->UserIosb = &status;
    irp->UserEvent = &event;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = state;
    IoResult result = sendAndWait(top, irp, event, status);
    ObDereferenceObject(top);
    return result.status;
}

void Kernel::setInvalidationHandler(std::function<void(DEVICE_OBJECT*, DEVICE_RELATION_TYPE)> handler)
{
    std::lock_guard guard(m_state->lock);
    m_state->invalidation = std::move(handler);
}

int Kernel::invalidations() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->invalidations;
}

DEVICE_OBJECT* Kernel::findDevice(const std::u16string& path)
{
    std::lock_guard guard(m_state->lock);
    DEVICE_OBJECT* device = nullptr;
    std::u16string rest;
    if (!NT_SUCCESS(resolve(path, &device, &rest)) || !rest.empty())
        return nullptr;
    return device;
}

bool Kernel::objectExists(const std::u16string& name) const
{
    std::lock_guard guard(m_state->lock);
    return m_state->names.count(folded(normalise(name))) != 0;
}

void Kernel::flushWorkItems()
{
    std::unique_lock lock(m_state->lock);
    m_state->changed.wait(lock, [&] { return m_state->work.empty() && !m_state->workerBusy; });
}

size_t Kernel::poolBlocks(ULONG tag) const
{
    std::lock_guard guard(m_state->lock);
    size_t count = 0;
    for (auto& [block, info] : m_state->pool)
        if (info.first == tag)
            ++count;
    return count;
}

void Kernel::failAllocations(ULONG tag, int count)
{
    std::lock_guard guard(m_state->lock);
    m_state->poolFailures[tag] = count;
}

std::vector<std::string> Kernel::traces() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->traces;
}

void Kernel::clearTraces()
{
    std::lock_guard guard(m_state->lock);
    m_state->traces.clear();
}

void Kernel::setTraceSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard guard(m_state->lock);
    m_state->traceSink = std::move(sink);
}

int Kernel::breakpoints() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->breakpoints;
}

Uart& Kernel::attachUart(uint16_t base, bool is16C950)
{
    std::lock_guard guard(m_state->lock);
    m_state->uarts.push_back(std::make_unique<Uart>(base, is16C950));
    return *m_state->uarts.back();
}

std::vector<PortWrite> Kernel::portWrites() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->portWrites;
}

void Kernel::clearPortWrites()
{
    std::lock_guard guard(m_state->lock);
    m_state->portWrites.clear();
}

size_t Kernel::liveDevices() const
{
    std::lock_guard guard(m_state->lock);
    size_t count = 0;
    for (auto& [object, record] : m_state->objects)
        if (record.kind == ObjectKind::Device)
            ++count;
    return count;
}

size_t Kernel::liveDevices(const DRIVER_OBJECT* driver) const
{
    std::lock_guard guard(m_state->lock);
    size_t count = 0;
    for (auto& [object, record] : m_state->objects)
        if (record.kind == ObjectKind::Device && static_cast<DEVICE_OBJECT*>(object)->DriverObject == driver)
            ++count;
    return count;
}

size_t Kernel::liveIrps() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->irps.size();
}

std::u16string toU16(const std::wstring& text)
{
    std::u16string out;
    for (wchar_t c : text) {
        auto code = static_cast<uint32_t>(c);
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::wstring toWide(const std::u16string& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(static_cast<wchar_t>(code));
    }
    return out;
}

std::u16string toU16(const UNICODE_STRING& text)
{
    if (!text.Buffer)
        return {};
    return std::u16string(text.Buffer, text.Length / 2);
}

uint32_t win32Error(NTSTATUS status)
{
    struct Entry {
        NTSTATUS status;
        uint32_t error;
    };
    static const Entry kTable[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_TIMEOUT, 258},
        {STATUS_PENDING, 997},
        {STATUS_BUFFER_OVERFLOW, 234},
        {STATUS_DEVICE_OFF_LINE, 21},
        {STATUS_DEVICE_BUSY, 170},
        {STATUS_NO_MORE_ENTRIES, 259},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_NOT_IMPLEMENTED, 1},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_NO_SUCH_DEVICE, 433},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_NONEXISTENT_SECTOR, 27},
        {STATUS_NO_MEMORY, 8},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_OBJECT_TYPE_MISMATCH, 6},
        {STATUS_OBJECT_NAME_INVALID, 123},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_OBJECT_NAME_COLLISION, 183},
        {STATUS_OBJECT_PATH_NOT_FOUND, 3},
        {STATUS_SHARING_VIOLATION, 32},
        {STATUS_DELETE_PENDING, 5},
        {STATUS_PRIVILEGE_NOT_HELD, 1314},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_DEVICE_DATA_ERROR, 23},
        {STATUS_DEVICE_NOT_CONNECTED, 1167},
        {STATUS_IO_TIMEOUT, 121},
        {STATUS_NOT_SUPPORTED, 50},
        {STATUS_DEVICE_DOES_NOT_EXIST, 55},
        {STATUS_INVALID_USER_BUFFER, 1784},
        {STATUS_CANCELLED, 995},
        {STATUS_INVALID_DEVICE_STATE, 5023},
        {STATUS_IO_DEVICE_ERROR, 1117},
        {STATUS_DEVICE_PROTOCOL_ERROR, 1117},
        {STATUS_INVALID_BUFFER_SIZE, 1784},
        {STATUS_DECRYPTION_FAILED, 6001},
    };
    for (const auto& entry : kTable)
        if (entry.status == status)
            return entry.error;
    return 317; // ERROR_MR_MID_NOT_FOUND, as for any status without a mapping
}

} // namespace nsh::kernel

// ---- The driver's calls -------------------------------------------------------------------------

using namespace nsh::kernel;

namespace {

NTSTATUS createDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, SecurityRecord* security, DEVICE_OBJECT** out)
{
    *out = nullptr;
    auto& s = st();
    std::u16string key;
    if (name && name->Buffer) {
        key = folded(normalise(toU16(*name)));
        std::lock_guard guard(s.lock);
        if (s.names.count(key)) {
            delete security;
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    auto* device = new DEVICE_OBJECT{};
    device->Type = 3;
    device->Size = sizeof(DEVICE_OBJECT);
    device->DriverObject = driver;
    device->DeviceType = type;
    device->Characteristics = characteristics;
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->DeviceExtension = ::operator new(std::max<ULONG>(extensionSize, 1));
    std::memset(device->DeviceExtension, 0, std::max<ULONG>(extensionSize, 1));
    device->Security = security;
    if (name && name->Buffer)
        copyName(device->Name, toU16(*name));
    std::lock_guard guard(s.lock);
    s.objects[device] = {ObjectKind::Device, 0, false};
    if (!key.empty())
        s.names[key] = {device, {}, toU16(*name)};
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    *out = device;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, BOOLEAN, DEVICE_OBJECT** device)
{
    return createDevice(driver, extensionSize, name, type, characteristics, nullptr, device);
}

NTSTATUS IoCreateDeviceSecure(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, BOOLEAN, const WCHAR* sddl, const void*, DEVICE_OBJECT** device)
{
    // Only the trustees the model knows: SY (LocalSystem) and BA (Administrators).
    auto* security = new SecurityRecord;
    std::u16string text = sddl ? std::u16string(sddl) : std::u16string();
    security->system = text.find(u";;;SY)") != std::u16string::npos;
    security->administrators = text.find(u";;;BA)") != std::u16string::npos;
    return createDevice(driver, extensionSize, name, type, characteristics, security, device);
}

void IoDeleteDevice(DEVICE_OBJECT* device)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    if (device->Name.Buffer) {
        auto it = s.names.find(folded(normalise(toU16(device->Name))));
        if (it != s.names.end() && it->second.device == device)
            s.names.erase(it);
    }
    for (DEVICE_OBJECT** link = &device->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    device->DeletePending = 1;
    auto& record = s.objects[device];
    record.deleted = true;
    if (record.references <= 0)
        s.freeDevice(device);
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    std::u16string key = folded(normalise(toU16(*link)));
    if (s.names.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    s.names[key] = {nullptr, toU16(*target), toU16(*link)};
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.names.find(folded(normalise(toU16(*link))));
    if (it == s.names.end() || it->second.linkTarget.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    s.names.erase(it);
    return STATUS_SUCCESS;
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    DEVICE_OBJECT* top = topOf(target);
    if (top->DeletePending)
        return nullptr;
    top->AttachedDevice = source;
    source->LowerDevice = top;
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The attachment keeps the lower device object until the detach.
    referenceLocked(s, top);
    return top;
}

void IoDetachDevice(DEVICE_OBJECT* lower)
{
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        if (!lower->AttachedDevice)
            return;
        lower->AttachedDevice->LowerDevice = nullptr;
        lower->AttachedDevice = nullptr;
    }
    ObDereferenceObject(lower);
}

DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    DEVICE_OBJECT* top = topOf(device);
    referenceLocked(s, top);
    return top;
}

DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    while (device->LowerDevice)
        device = device->LowerDevice;
    referenceLocked(s, device);
    return device;
}

DEVICE_OBJECT* IoGetLowerDeviceObject(DEVICE_OBJECT* device)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    DEVICE_OBJECT* lower = device->LowerDevice;
    if (lower)
        referenceLocked(s, lower);
    return lower;
}

DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file) { return file->DeviceObject; }

NTSTATUS IoGetDeviceObjectPointer(UNICODE_STRING* name, ACCESS_MASK access, FILE_OBJECT** file, DEVICE_OBJECT** device)
{
    FILE_OBJECT* object = nullptr;
    NTSTATUS status = Kernel::current().createFile(toU16(*name), access, KernelMode, &object);
    if (!NT_SUCCESS(status))
        return status;
    // The handle the open made is closed again at once: the file object stays referenced.
    sendFileRequest(object, IRP_MJ_CLEANUP);
    *file = object;
    *device = IoGetRelatedDeviceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS IoEnumerateDeviceObjectList(DRIVER_OBJECT* driver, DEVICE_OBJECT** list, ULONG listSize, ULONG* actualCount)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    ULONG count = 0;
    for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice)
        ++count;
    *actualCount = count;
    if (!list || listSize < count * sizeof(DEVICE_OBJECT*))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG i = 0;
    for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice) {
        referenceLocked(s, d);
        list[i++] = d;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoAllocateDriverObjectExtension(DRIVER_OBJECT* driver, void* id, ULONG size, void** extension)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.drivers.find(driver);
    if (it == s.drivers.end())
        return STATUS_INVALID_PARAMETER;
    if (it->second->extensions.count(id))
        return STATUS_OBJECT_NAME_COLLISION;
    void* block = ::operator new(std::max<ULONG>(size, 1));
    std::memset(block, 0, std::max<ULONG>(size, 1));
    it->second->extensions[id] = block;
    *extension = block;
    return STATUS_SUCCESS;
}

void* IoGetDriverObjectExtension(DRIVER_OBJECT* driver, void* id)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.drivers.find(driver);
    if (it == s.drivers.end())
        return nullptr;
    auto ext = it->second->extensions.find(id);
    return ext == it->second->extensions.end() ? nullptr : ext->second;
}

void ObReferenceObject(void* object)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    referenceLocked(s, object);
}

void ObDereferenceObject(void* object)
{
    auto& s = st();
    ObjectKind kind;
    {
        std::lock_guard guard(s.lock);
        auto it = s.objects.find(object);
        if (it == s.objects.end())
            return;
        kind = it->second.kind;
        if (kind == ObjectKind::Device) {
            if (--it->second.references <= 0 && it->second.deleted)
                s.freeDevice(static_cast<DEVICE_OBJECT*>(object));
            return;
        }
        if (--it->second.references > 0)
            return;
    }
    // The last reference of a file object: the close request, then the object goes.
    auto* file = static_cast<FILE_OBJECT*>(object);
    sendFileRequest(file, IRP_MJ_CLOSE);
    DEVICE_OBJECT* device = file->DeviceObject;
    {
        std::lock_guard guard(s.lock);
        s.objects.erase(object);
    }
    delete[] file->FileName.Buffer;
    delete file;
    ObDereferenceObject(device);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, void*, KPROCESSOR_MODE, void** object, void*)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.handles.end() || !it->second.file)
        return STATUS_INVALID_PARAMETER;
    referenceLocked(s, it->second.file);
    *object = it->second.file;
    return STATUS_SUCCESS;
}

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN) { return newIrp(stackSize, IrpKind::Allocated); }

void IoFreeIrp(IRP* irp) { deleteIrp(irp); }

IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, void* input, ULONG inputLength, void* output, ULONG outputLength, BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* status)
{
    return buildIoctl(code, device, input, inputLength, output, outputLength, internal != 0, event, status, KernelMode, nullptr, -1);
}

IRP* IoBuildSynchronousFsdRequest(ULONG major, DEVICE_OBJECT* device, void* buffer, ULONG length, LARGE_INTEGER* offset, KEVENT* event, IO_STATUS_BLOCK* status)
{
    return buildTransfer(major, device, buffer, length, offset ? static_cast<uint64_t>(offset->QuadPart) : 0, event, status, KernelMode, nullptr);
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp)
{
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        std::fprintf(stderr, "kernel: IRP passed below its last stack location\n");
        std::abort();
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->DeviceObject = device;
    return device->DriverObject->MajorFunction[location->MajorFunction](device, irp);
}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }
void PoStartNextPowerIrp(IRP*) {}
POWER_STATE PoSetPowerState(DEVICE_OBJECT*, POWER_STATE_TYPE, POWER_STATE state) { return state; }

void IoCompleteRequest(IRP* irp, CCHAR)
{
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        void* context = location->Context;
        UCHAR control = location->Control;
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        DEVICE_OBJECT* device = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        bool invoke = false;
        if (routine) {
            if (NT_SUCCESS(irp->IoStatus.Status))
                invoke = (control & SL_INVOKE_ON_SUCCESS) != 0;
            else if (irp->Cancel)
                invoke = (control & SL_INVOKE_ON_CANCEL) != 0;
            else
                invoke = (control & SL_INVOKE_ON_ERROR) != 0;
        }
        if (invoke) {
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    IrpBlock* block = blockOf(irp);
    if (!block)
        return;
    if (block->kind == IrpKind::Threaded) {
        if (block->bufferedOutput && block->userOutput && !NT_ERROR(irp->IoStatus.Status)) {
            size_t count = std::min<size_t>({irp->IoStatus.Information, block->outputLength, block->system.size()});
            if (count)
                std::memcpy(block->userOutput, block->system.data(), count);
        }
        IO_STATUS_BLOCK* status = irp->UserIosb;
        KEVENT* event = irp->UserEvent;
        IO_STATUS_BLOCK copy = irp->IoStatus;
        deleteIrp(irp);
        if (status)
            *status = copy;
        if (event)
            KeSetEvent(event, 0, 0);
        return;
    }
    deleteIrp(irp);
}

BOOLEAN IoCancelIrp(IRP* irp)
{
    PDRIVER_CANCEL routine;
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        if (!s.irps.count(irp))
            return 0;
        irp->Cancel = 1;
        routine = irp->CancelRoutine;
        irp->CancelRoutine = nullptr;
    }
    if (!routine)
        return 0;
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return 1;
}

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    PDRIVER_CANCEL previous = irp->CancelRoutine;
    irp->CancelRoutine = routine;
    return previous;
}

void IoInvalidateDeviceRelations(DEVICE_OBJECT* device, DEVICE_RELATION_TYPE type)
{
    std::function<void(DEVICE_OBJECT*, DEVICE_RELATION_TYPE)> handler;
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        ++s.invalidations;
        handler = s.invalidation;
    }
    if (handler)
        handler(device, type);
}

void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG, ULONG, ULONG)
{
    lock->Removed = 0;
    lock->IoCount = 1;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, 0);
}

NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void*)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    if (lock->Removed)
        return STATUS_DELETE_PENDING;
    ++lock->IoCount;
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(IO_REMOVE_LOCK* lock, void*)
{
    bool last;
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        last = --lock->IoCount == 0;
    }
    if (last)
        KeSetEvent(&lock->RemoveEvent, 0, 0);
}

void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag)
{
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        lock->Removed = 1;
    }
    IoReleaseRemoveLock(lock, tag); // the acquisition of this request
    IoReleaseRemoveLock(lock, tag); // the initial count
    KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, 0, nullptr);
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = type == NotificationEvent ? 0 : 1;
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    s.changed.notify_all();
    return previous;
}

void KeClearEvent(KEVENT* event)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    event->Header.SignalState = 0;
}

LONG KeReadStateEvent(KEVENT* event)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    return event->Header.SignalState;
}

void KeInitializeMutex(KMUTEX* mutex, ULONG)
{
    mutex->Header.Type = 2;
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
    mutex->Recursion = 0;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    if (mutex->OwnerThread != &t_threadToken || mutex->Recursion == 0) {
        std::fprintf(stderr, "kernel: mutex released by a thread that does not own it\n");
        std::abort();
    }
    if (--mutex->Recursion == 0) {
        mutex->OwnerThread = nullptr;
        mutex->Header.SignalState = 1;
        s.changed.notify_all();
    }
    return 0;
}

namespace {

bool trySatisfy(void* object)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type == 2) {
        auto* mutex = static_cast<KMUTEX*>(object);
        if (mutex->OwnerThread == nullptr || mutex->OwnerThread == &t_threadToken) {
            mutex->OwnerThread = &t_threadToken;
            ++mutex->Recursion;
            header->SignalState = 0;
            return true;
        }
        return false;
    }
    if (header->SignalState == 0)
        return false;
    if (header->Type == 1)
        header->SignalState = 0;
    return true;
}

// Waits on the kernel's clock until the predicate holds or the deadline (100-ns units, or none)
// passes; true when the predicate held.
template <typename Predicate>
bool waitUntil(std::unique_lock<std::mutex>& lock, Kernel::State& s, const int64_t* deadline, Predicate predicate)
{
    for (;;) {
        if (predicate())
            return true;
        if (!deadline) {
            s.changed.wait(lock);
            continue;
        }
        int64_t now = s.nowLocked();
        if (now >= *deadline)
            return false;
        if (s.virtualClock) {
            if (s.autoAdvance) {
                s.virtualNow = *deadline;
                s.changed.notify_all();
                return predicate();
            }
            s.changed.wait(lock);
        } else {
            s.changed.wait_for(lock, std::chrono::nanoseconds((*deadline - now) * 100));
        }
    }
}

} // namespace

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout)
{
    auto& s = st();
    std::unique_lock lock(s.lock);
    int64_t deadline = 0;
    if (timeout)
        deadline = timeout->QuadPart < 0 ? s.nowLocked() - timeout->QuadPart : timeout->QuadPart;
    bool satisfied = waitUntil(lock, s, timeout ? &deadline : nullptr, [&] { return trySatisfy(object); });
    return satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval)
{
    auto& s = st();
    std::unique_lock lock(s.lock);
    int64_t deadline = interval->QuadPart < 0 ? s.nowLocked() - interval->QuadPart : interval->QuadPart;
    waitUntil(lock, s, &deadline, [] { return false; });
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(LARGE_INTEGER* time)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    time->QuadPart = s.nowLocked();
}

LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* target, LONG value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
void* InterlockedExchangePointer(void* volatile* target, void* value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device)
{
    ObReferenceObject(device);
    return new IO_WORKITEM{device};
}

void IoFreeWorkItem(IO_WORKITEM* item)
{
    DEVICE_OBJECT* device = item->device;
    delete item;
    ObDereferenceObject(device);
}

void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, void* context)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    s.work.push_back({item, routine, context});
    s.changed.notify_all();
}

void* ExAllocatePoolWithTag(POOL_TYPE, size_t size, ULONG tag)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto failure = s.poolFailures.find(tag);
    if (failure != s.poolFailures.end() && failure->second > 0) {
        --failure->second;
        return nullptr;
    }
    void* block = ::operator new(std::max<size_t>(size, 1));
    s.pool[block] = {tag, size};
    return block;
}

void ExFreePoolWithTag(void* block, ULONG)
{
    if (!block)
        return;
    auto& s = st();
    std::lock_guard guard(s.lock);
    s.pool.erase(block);
    ::operator delete(block);
}

void RtlInitUnicodeString(UNICODE_STRING* string, const WCHAR* source)
{
    size_t length = 0;
    if (source)
        while (source[length])
            ++length;
    string->Buffer = const_cast<WCHAR*>(source);
    string->Length = static_cast<USHORT>(length * 2);
    string->MaximumLength = static_cast<USHORT>(source ? length * 2 + 2 : 0);
}

void RtlInitAnsiString(ANSI_STRING* string, const char* source)
{
    size_t length = source ? std::strlen(source) : 0;
    string->Buffer = const_cast<char*>(source);
    string->Length = static_cast<USHORT>(length);
    string->MaximumLength = static_cast<USHORT>(source ? length + 1 : 0);
}

BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive)
{
    std::u16string x = toU16(*a), y = toU16(*b);
    return caseInsensitive ? folded(x) == folded(y) : x == y;
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, RTL_QUERY_REGISTRY_TABLE* table, void*, void*)
{
    std::wstring keyPath;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        auto& s = st();
        std::lock_guard guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(path));
        if (it == s.handles.end() || !it->second.isKey)
            return STATUS_INVALID_PARAMETER;
        keyPath = it->second.keyPath;
    } else {
        keyPath = hklmPathOf(path ? std::u16string(path) : std::u16string());
    }
    nsh::registry::RegistryKey key;
    if (nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, keyPath, nsh::registry::Access::Read, key) != nsh::registry::Result::Success)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    for (RTL_QUERY_REGISTRY_TABLE* entry = table; entry->QueryRoutine || entry->Name; ++entry) {
        if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) || !entry->Name)
            return STATUS_INVALID_PARAMETER;
        uint32_t number = 0;
        auto result = key.queryDWord(toWide(entry->Name), number);
        if (result == nsh::registry::Result::Success) {
            std::memcpy(entry->EntryContext, &number, 4);
        } else if (result == nsh::registry::Result::NotFound) {
            if (entry->DefaultType == REG_DWORD && entry->DefaultData && entry->DefaultLength >= 4)
                std::memcpy(entry->EntryContext, entry->DefaultData, 4);
            else if (entry->DefaultType != REG_NONE)
                return STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, ULONG length, void* buffer, ULONG* resultLength)
{
    if (property != DevicePropertyPhysicalDeviceObjectName)
        return STATUS_INVALID_PARAMETER;
    ULONG needed = device->Name.Length + 2;
    *resultLength = needed;
    if (!device->Name.Buffer)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (length < needed)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, device->Name.Buffer, needed);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* device, ULONG keyType, ACCESS_MASK, HANDLE* key)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.deviceKeys.find(device);
    if (keyType != PLUGPLAY_REGKEY_DEVICE || it == s.deviceKeys.end())
        return STATUS_INVALID_PARAMETER;
    uintptr_t handle = s.nextHandle++;
    HandleEntry entry;
    entry.isKey = true;
    entry.keyPath = it->second;
    s.handles[handle] = entry;
    *key = reinterpret_cast<HANDLE>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle)
{
    FILE_OBJECT* file = nullptr;
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == s.handles.end())
            return STATUS_INVALID_PARAMETER;
        file = it->second.file;
        s.handles.erase(it);
    }
    if (file)
        Kernel::current().closeFile(file);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    info->dwMajorVersion = s.major;
    info->dwMinorVersion = s.minor;
    info->dwBuildNumber = s.build;
    info->dwPlatformId = 2;
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status, LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, void*, ULONG)
{
    FILE_OBJECT* file = nullptr;
    NTSTATUS result = Kernel::current().createFile(toU16(*attributes->ObjectName), access, KernelMode, &file);
    if (status) {
        status->Status = result;
        status->Information = 0;
    }
    if (!NT_SUCCESS(result))
        return result;
    auto& s = st();
    std::lock_guard guard(s.lock);
    uintptr_t id = s.nextHandle++;
    HandleEntry entry;
    entry.file = file;
    s.handles[id] = entry;
    *handle = reinterpret_cast<HANDLE>(id);
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS handleControl(HANDLE handle, IO_STATUS_BLOCK* status, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength, int major)
{
    FILE_OBJECT* file = nullptr;
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == s.handles.end() || !it->second.file)
            return STATUS_INVALID_PARAMETER;
        file = it->second.file;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK block{};
    DEVICE_OBJECT* device = IoGetRelatedDeviceObject(file);
    IRP* irp = buildIoctl(code, device, input, inputLength, output, outputLength, false, &event, &block, KernelMode, file, major);
    if (major == IRP_MJ_FILE_SYSTEM_CONTROL)
        IoGetNextIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode = code;
    IoResult result = sendAndWait(device, irp, event, block);
    if (status) {
        status->Status = result.status;
        status->Information = result.information;
    }
    return result.status;
}

} // namespace

NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* status, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength)
{
    return handleControl(handle, status, code, input, inputLength, output, outputLength, IRP_MJ_DEVICE_CONTROL);
}

NTSTATUS ZwFsControlFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* status, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength)
{
    return handleControl(handle, status, code, input, inputLength, output, outputLength, IRP_MJ_FILE_SYSTEM_CONTROL);
}

NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.names.find(folded(normalise(toU16(*attributes->ObjectName))));
    if (it == s.names.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.linkTarget.empty())
        return STATUS_OBJECT_TYPE_MISMATCH;
    uintptr_t id = s.nextHandle++;
    HandleEntry entry;
    entry.link = it->second.linkTarget;
    s.handles[id] = entry;
    *handle = reinterpret_cast<HANDLE>(id);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, UNICODE_STRING* target, ULONG* returnedLength)
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.handles.end() || it->second.link.empty())
        return STATUS_INVALID_PARAMETER;
    const std::u16string& link = it->second.link;
    ULONG bytes = static_cast<ULONG>(link.size() * 2);
    if (returnedLength)
        *returnedLength = bytes;
    if (target->MaximumLength < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    std::copy(link.begin(), link.end(), target->Buffer);
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryDeviceMap(ULONG* driveMap)
{
    *driveMap = 0;
    return STATUS_SUCCESS;
}

BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode)
{
    if (mode == KernelMode)
        return 1;
    return privilege.LowPart == SE_LOAD_DRIVER_PRIVILEGE && t_caller.loadDriverPrivilege;
}

ULONG DbgPrint(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::function<void(const std::string&)> sink;
    {
        auto& s = st();
        std::lock_guard guard(s.lock);
        s.traces.emplace_back(text);
        if (s.traces.size() > 20000)
            s.traces.erase(s.traces.begin(), s.traces.begin() + 10000);
        sink = s.traceSink;
    }
    if (sink)
        sink(text);
    return 0;
}

void DbgBreakPoint()
{
    auto& s = st();
    std::lock_guard guard(s.lock);
    ++s.breakpoints;
}

UCHAR READ_PORT_UCHAR(UCHAR* port)
{
    auto address = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(port));
    auto& s = st();
    std::lock_guard guard(s.lock);
    for (auto& uart : s.uarts)
        if (uart->owns(address))
            return uart->read(address);
    return 0xFF;
}

void WRITE_PORT_UCHAR(UCHAR* port, UCHAR value)
{
    auto address = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(port));
    auto& s = st();
    std::lock_guard guard(s.lock);
    s.portWrites.push_back({address, value});
    for (auto& uart : s.uarts)
        if (uart->owns(address))
            uart->write(address, value);
}
