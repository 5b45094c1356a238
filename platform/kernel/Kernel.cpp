// The host side of the kernel model: the Kernel that a program running drivers creates, with its
// worker thread, its clock control and what it observes; the requests it sends on a program's
// behalf; and the status and text conversions.
#include "platform/kernel/Kernel.h"

#include "platform/kernel/KernelState.h"

#include <algorithm>
#include <stdexcept>

namespace nsh::kernel {

thread_local Caller t_caller = Caller::systemAccount();

namespace {

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

} // namespace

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

Kernel::State& kernelState() { return Kernel::current().state(); }

namespace {

thread_local bool t_worker = false;

} // namespace

void runWorkItems(Kernel::State& s)
{
    t_worker = true;
    std::unique_lock lock(s.lock);
    for (;;) {
        s.workQueued.wait(lock, [&] { return s.stopping || !s.work.empty(); });
        if (s.work.empty())
            return;
        WorkEntry entry = s.work.front();
        s.work.pop_front();
        ++s.workersBusy;
        lock.unlock();
        {
            CallerScope scope(Caller::systemAccount());
            entry.routine(entry.item->device, entry.context);
        }
        lock.lock();
        --s.workersBusy;
        s.changed.notify_all();
    }
}

void workerWillWait(Kernel::State& s)
{
    if (!t_worker || s.stopping || s.work.empty() || s.workersBusy < s.workers.size() || s.workers.size() >= kMaxWorkers)
        return;
    s.workers.emplace_back([&s] { runWorkItems(s); });
}

namespace {

Kernel* g_current = nullptr;

NTSTATUS invalidRequest(DEVICE_OBJECT*, IRP* irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

CallerScope::CallerScope(const Caller& caller) : m_previous(t_caller) { t_caller = caller; }
CallerScope::~CallerScope() { t_caller = m_previous; }

Kernel::Kernel() : m_state(std::make_unique<State>())
{
    if (g_current)
        throw std::logic_error("a kernel is already running");
    g_current = this;
    m_state->workers.emplace_back([this] { runWorkItems(*m_state); });
}

Kernel::~Kernel()
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
        m_state->changed.notify_all();
        m_state->workQueued.notify_all();
    }
    // Workers only start while the lock is held, and not after the stop.
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(m_state->lock);
        workers.swap(m_state->workers);
    }
    for (auto& worker : workers)
        worker.join();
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
    m_state->changed.wait(lock, [&] { return m_state->work.empty() && m_state->workersBusy == 0; });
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

size_t Kernel::clockWaiters() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->clockWaiters;
}

size_t Kernel::objectWaiters() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->objectWaiters;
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
