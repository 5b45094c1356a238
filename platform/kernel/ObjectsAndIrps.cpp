// The object namespace and IRPs: device and file objects with their names, links, references and
// handles; attachment into stacks; the building, sending, completion and cancelling of requests;
// remove locks, PnP invalidation and the counted strings that carry names.
#include "platform/kernel/KernelState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nsh::kernel {

// Finds the block that owns an IRP by the IRP's address, and returns null once deleteIrp has run
// or for an IRP that newIrp did not make. It takes the state's lock itself, and std::mutex is not
// recursive, so a caller must not already hold it.
IrpBlock* blockOf(IRP* irp)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    auto it = s.irps.find(irp);
    return it == s.irps.end() ? nullptr : it->second.get();
}

// The new IRP stands one step above its top location, where the sender is. With stackSize 2,
// CurrentLocation is 3 and the pointer is one past the second element; the first IoCallDriver
// brings them to 2 and to element 1. The map holds the block by unique_ptr, so the addresses of
// the IRP, its MDL and its stack array stay put.
IRP* newIrp(CCHAR stackSize, IrpKind kind)
{
    auto block = std::make_unique<IrpBlock>();
    block->kind = kind;
    // A size of 0 still gets one element, while StackCount below keeps the size that was asked
    // for.
    block->stack.assign(static_cast<size_t>(std::max<int>(stackSize, 1)), IO_STACK_LOCATION{});
    IRP* irp = &block->irp;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = block->stack.data() + stackSize;
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    s.irps.emplace(irp, std::move(block));
    return irp;
}

// Erasing the entry destroys the whole block: the IRP, its stack locations, the system buffer and
// the MDL. Pointers into any of them must not be used afterwards; an IRP that is not in the map is
// ignored.
void deleteIrp(IRP* irp)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    s.irps.erase(irp);
}

// Builds a buffered request but does not send it. The event and status block are kept as plain
// pointers and written at completion, so they must outlive the request. The caller must not hold
// the state's lock, because newIrp and blockOf take it.
IRP* buildIoctl(ULONG code, DEVICE_OBJECT* device, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                bool internal, KEVENT* event, IO_STATUS_BLOCK* status, KPROCESSOR_MODE mode, FILE_OBJECT* file, int major)
{
    IRP* irp = newIrp(device->StackSize, IrpKind::Threaded);
    IrpBlock* block = blockOf(irp);
    // One buffer carries both directions, so it takes the larger length. With 4 bytes in and 16
    // out it has 16 bytes: the input in the first 4 and zeros after it, until the driver writes
    // its output over them.
    block->system.assign(std::max(inputLength, outputLength), 0);
    if (input && inputLength)
        std::memcpy(block->system.data(), input, inputLength);
    irp->AssociatedIrp.SystemBuffer = block->system.empty() ? nullptr : block->system.data();
    irp->UserBuffer = output;
    block->bufferedOutput = true;
    block->userOutput = output;
    // With no output pointer there is nowhere to copy to, so the length that bounds the copy at
    // completion becomes 0. The stack location below still shows the driver the length the caller
    // gave.
    block->outputLength = output ? outputLength : 0;
    irp->Flags = IRP_BUFFERED_IO;
    irp->UserIosb = status;
    irp->UserEvent = event;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    // This location becomes the current one when IoCallDriver steps down, so it is filled in for
    // the device that will receive the request.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    // A major of 0 or more is used as given; a negative one, such as the -1 from
    // IoBuildDeviceIoControlRequest, lets the internal flag choose between the two device-control
    // codes.
    next->MajorFunction = static_cast<UCHAR>(major >= 0 ? major : (internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL));
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->FileObject = file;
    return irp;
}

// Builds a read or write in the way the target device's flags ask for: through a system buffer of
// its own, or directly on the caller's memory through an MDL. In the direct case completion copies
// nothing, and the caller's buffer must stay valid until then.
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
        // Only a read is marked for copying back. A write's data went into the system buffer
        // above, and copying it out again would write to the caller's source buffer.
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

// Sends the request and returns what completion stored in the status block, not what the dispatch
// routine returned. The IRP may already be freed when IoCallDriver returns, so only the event and
// the status block are used from then on. A driver that does not return STATUS_PENDING must have
// completed the request, or the block still holds its initial contents.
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

// Gives the target a new array, which its owner must release with delete[]; a buffer already there
// is not released. Lengths are in bytes and only MaximumLength counts the terminator: "abc" gives
// 6 and 8.
void copyName(UNICODE_STRING& target, const std::u16string& text)
{
    target.Buffer = new WCHAR[text.size() + 1];
    std::copy(text.begin(), text.end(), target.Buffer);
    target.Buffer[text.size()] = 0;
    target.Length = static_cast<USHORT>(text.size() * 2);
    target.MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
}

// Looks for the longest registered name that begins the path, trying the whole path first and then
// shorter pieces. If "\Device\X" is registered, "\Device\X\Sub" gives that device and the rest
// "\Sub". The search uses the folded text, but the rest is cut from the unfolded text so that it
// keeps its case; this needs folded to keep the length.
NTSTATUS resolve(const std::u16string& path, DEVICE_OBJECT** device, std::u16string* rest)
{
    auto& s = kernelState();
    std::u16string current = normalise(path);
    // Each pass follows at most one link, so links that point at each other end after 16 passes
    // with a not-found status instead of looping for ever.
    for (int depth = 0; depth < 16; ++depth) {
        std::u16string key = folded(current);
        bool found = false;
        for (size_t end = key.size(); end > 0; --end) {
            // A prefix may end only at a backslash or at the end of the path; otherwise
            // "\Device\Com1" would match a request for "\Device\Com10".
            if (end != key.size() && key[end] != u'\\')
                continue;
            auto it = s.names.find(key.substr(0, end));
            if (it == s.names.end())
                continue;
            if (!it->second.linkTarget.empty()) {
                // The target replaces the matched prefix and the remainder is kept: with
                // "\DosDevices\X" linked to "\Device\Y", "\DosDevices\X\a" becomes "\Device\Y\a".
                // The search then starts again, as the target may itself be a link.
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

// Takes neither the lock nor a reference. The callers below hold the lock during the walk and
// while they use the result, so the stack cannot change in between.
DEVICE_OBJECT* topOf(DEVICE_OBJECT* device)
{
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// An object without a record is passed over silently, so a caller gets no sign that no reference
// was taken.
void referenceLocked(Kernel::State& s, void* object)
{
    auto it = s.objects.find(object);
    if (it != s.objects.end())
        ++it->second.references;
}

// The event and status block live in this frame, which works because sendAndWait returns only
// after the request has finished. The lock must be free here: newIrp takes it, and the driver's
// routine runs in this call. The driver's status is dropped.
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

} // namespace nsh::kernel

using namespace nsh::kernel;

namespace {

// Takes over the security record: it is deleted on a name collision, and otherwise belongs to the
// device and goes with it in freeDevice.
NTSTATUS createDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, SecurityRecord* security, DEVICE_OBJECT** out)
{
    *out = nullptr;
    auto& s = kernelState();
    std::u16string key;
    // A device without a name leaves the key empty, gets no entry in the namespace and can be
    // reached only by pointer.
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
    // At least one byte is allocated, so a driver that asks for no extension still gets a valid
    // pointer. freeDevice releases it with the matching operator delete.
    device->DeviceExtension = ::operator new(std::max<ULONG>(extensionSize, 1));
    std::memset(device->DeviceExtension, 0, std::max<ULONG>(extensionSize, 1));
    device->Security = security;
    if (name && name->Buffer)
        copyName(device->Name, toU16(*name));
    std::lock_guard guard(s.lock);
    // The count starts at 0: a device exists until IoDeleteDevice marks it deleted, and references
    // only delay the freeing after that.
    s.objects[device] = {ObjectKind::Device, 0, false};
    if (!key.empty())
        s.names[key] = {device, {}, toU16(*name)};
    // The device goes to the head of the driver's list, so a walk over the list meets the newest
    // device first.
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

// The string is searched for its trustees rather than parsed: "D:P(A;;GA;;;SY)" contains ";;;SY)"
// and sets only the system flag. A null string still gives a record, with both flags false,
// whereas IoCreateDevice passes no record at all.
NTSTATUS IoCreateDeviceSecure(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG type, ULONG characteristics, BOOLEAN, const WCHAR* sddl, const void*, DEVICE_OBJECT** device)
{
    // Only the trustees the model knows: SY (LocalSystem) and BA (Administrators).
    auto* security = new SecurityRecord;
    std::u16string text = sddl ? std::u16string(sddl) : std::u16string();
    security->system = text.find(u";;;SY)") != std::u16string::npos;
    security->administrators = text.find(u";;;BA)") != std::u16string::npos;
    return createDevice(driver, extensionSize, name, type, characteristics, security, device);
}

// Deletion has two stages. The device loses its name and its place in the driver's list at once,
// but its memory goes only when no references are left: here if there are none, otherwise in the
// ObDereferenceObject call that drops the last one.
void IoDeleteDevice(DEVICE_OBJECT* device)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    if (device->Name.Buffer) {
        auto it = s.names.find(folded(normalise(toU16(device->Name))));
        if (it != s.names.end() && it->second.device == device)
            s.names.erase(it);
    }
    // The walk holds the address of the pointer that leads to each device, so removing the first
    // device and removing a later one are the same assignment.
    for (DEVICE_OBJECT** link = &device->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    device->DeletePending = 1;
    auto& record = s.objects[device];
    record.deleted = true;
    // freeDevice erases the record and deletes the device, so neither may be touched after this.
    if (record.references <= 0)
        s.freeDevice(device);
}

// The target is stored as given and not looked up, so a link may be created before its device;
// resolve normalises the target when it follows the link. Links and devices share one map, so a
// link also collides with a device of the same name.
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    std::u16string key = folded(normalise(toU16(*link)));
    if (s.names.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    s.names[key] = {nullptr, toU16(*target), toU16(*link)};
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    auto it = s.names.find(folded(normalise(toU16(*link))));
    // An empty target marks a device's entry, which this call must not remove.
    if (it == s.names.end() || it->second.linkTarget.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    s.names.erase(it);
    return STATUS_SUCCESS;
}

// The source goes on top of the whole stack, not necessarily directly on the target. The returned
// device is the one it really sits on, and the one to pass to IoDetachDevice later.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    DEVICE_OBJECT* top = topOf(target);
    if (top->DeletePending)
        return nullptr;
    top->AttachedDevice = source;
    source->LowerDevice = top;
    // Each device in the stack needs a location of its own in a request: above a device of size 2
    // the source gets 3. newIrp is given this size when a request is built for the device.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The attachment keeps the lower device object until the detach.
    referenceLocked(s, top);
    return top;
}

// Expects the device that the attach returned, not the one that was attached. With nothing
// attached it returns early, so a repeated detach does not drop a second reference.
void IoDetachDevice(DEVICE_OBJECT* lower)
{
    {
        auto& s = kernelState();
        std::lock_guard guard(s.lock);
        if (!lower->AttachedDevice)
            return;
        lower->AttachedDevice->LowerDevice = nullptr;
        lower->AttachedDevice = nullptr;
    }
    // The lock is released by now because this call takes it. It may free the lower device, if
    // that was deleted while still attached.
    ObDereferenceObject(lower);
}

// The walk and the reference happen under one lock, so the top device cannot be freed between
// them. The caller drops the reference with ObDereferenceObject.
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    DEVICE_OBJECT* top = topOf(device);
    referenceLocked(s, top);
    return top;
}

DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    while (device->LowerDevice)
        device = device->LowerDevice;
    referenceLocked(s, device);
    return device;
}

// Goes down a single step, unlike IoGetDeviceAttachmentBaseRef, which walks to the bottom. Null
// means nothing lies below, and then there is no reference to drop.
DEVICE_OBJECT* IoGetLowerDeviceObject(DEVICE_OBJECT* device)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    DEVICE_OBJECT* lower = device->LowerDevice;
    if (lower)
        referenceLocked(s, lower);
    return lower;
}

DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file) { return file->DeviceObject; }

// On success the caller owns a reference to the file object and none to the device itself.
// Dropping it with ObDereferenceObject sends the close request if it was the last. On failure
// neither output is written.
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

// The count is written even when the call fails, so a first call with a null list tells the caller
// how much room it needs. listSize is in bytes: three devices need 24 with 8-byte pointers.
NTSTATUS IoEnumerateDeviceObjectList(DRIVER_OBJECT* driver, DEVICE_OBJECT** list, ULONG listSize, ULONG* actualCount)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    ULONG count = 0;
    for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice)
        ++count;
    *actualCount = count;
    if (!list || listSize < count * sizeof(DEVICE_OBJECT*))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG i = 0;
    for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice) {
        // Each device in the list carries a reference that the caller must drop. When the list is
        // too small the function has already returned, and no references were taken.
        referenceLocked(s, d);
        list[i++] = d;
    }
    return STATUS_SUCCESS;
}

// The id is compared as a pointer value, never read, and each driver may use it once. The block
// starts zeroed and has at least one byte, so a success always gives a usable pointer.
NTSTATUS IoAllocateDriverObjectExtension(DRIVER_OBJECT* driver, void* id, ULONG size, void** extension)
{
    auto& s = kernelState();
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
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    auto it = s.drivers.find(driver);
    if (it == s.drivers.end())
        return nullptr;
    auto ext = it->second->extensions.find(id);
    return ext == it->second->extensions.end() ? nullptr : ext->second;
}

void ObReferenceObject(void* object)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    referenceLocked(s, object);
}

// Drops one reference. A device is freed at zero only if IoDeleteDevice has marked it, since a
// live device normally has a count of 0. A file object at zero gets its close request first and is
// then destroyed. The caller must not hold the lock.
void ObDereferenceObject(void* object)
{
    auto& s = kernelState();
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
    // Sent after the lock is released, since the request takes it again and runs driver code. The
    // file object is still whole, so the driver can use it while handling the close.
    sendFileRequest(file, IRP_MJ_CLOSE);
    DEVICE_OBJECT* device = file->DeviceObject;
    {
        std::lock_guard guard(s.lock);
        s.objects.erase(object);
    }
    delete[] file->FileName.Buffer;
    delete file;
    // The file's hold on its device is dropped last, so that the device outlives the close
    // request. The pointer was read before the file was deleted.
    ObDereferenceObject(device);
}

// Handles to links carry no file and are refused. On success the caller gets a reference of its
// own, which it must drop separately from closing the handle.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, void*, KPROCESSOR_MODE, void** object, void*)
{
    auto& s = kernelState();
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

// Steps to the next lower location and calls the device's routine for it. With two locations
// CurrentLocation goes 3, 2, 1; a third call would reach 0 and aborts the process before any
// location is touched. After the routine returns, the IRP may be gone.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp)
{
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        std::fprintf(stderr, "kernel: IRP passed below its last stack location\n");
        std::abort();
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    // Recorded so that IoCompleteRequest and IoCancelIrp can tell later which device this location
    // belongs to.
    location->DeviceObject = device;
    return device->DriverObject->MajorFunction[location->MajorFunction](device, irp);
}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }
void PoStartNextPowerIrp(IRP*) {}
POWER_STATE PoSetPowerState(DEVICE_OBJECT*, POWER_STATE_TYPE, POWER_STATE state) { return state; }

// Walks from the current location up to the sender, running the completion routines on the way,
// and then finishes the request. With two locations, completion at the bottom moves
// CurrentLocation from 1 to 2 to 3, and 3 ends the loop.
void IoCompleteRequest(IRP* irp, CCHAR)
{
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        void* context = location->Context;
        UCHAR control = location->Control;
        // The location is cleared because a routine may stop completion and send the IRP down
        // again; an old routine left here would then run a second time.
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        // The step up comes before the routine runs, so the routine sees the location of the
        // driver that set it, and a later IoCompleteRequest goes on from there instead of
        // repeating this one.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        // A routine is stored in the location below its owner's, so the device it gets is that of
        // the location above. A routine set by the sender itself has no location above and gets
        // null.
        DEVICE_OBJECT* device = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        bool invoke = false;
        if (routine) {
            // Success is tested first: a request that was cancelled but still succeeded follows
            // the success flag. The cancel flag counts only for a request that did not succeed,
            // and it then replaces the error flag.
            if (NT_SUCCESS(irp->IoStatus.Status))
                invoke = (control & SL_INVOKE_ON_SUCCESS) != 0;
            else if (irp->Cancel)
                invoke = (control & SL_INVOKE_ON_CANCEL) != 0;
            else
                invoke = (control & SL_INVOKE_ON_ERROR) != 0;
        }
        if (invoke) {
            // The routine has taken the IRP back and may already have freed it, so nothing here
            // may touch it again. Its owner completes it again or frees it.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine run at this level, the pending mark must be carried up here, or the
            // drivers above would not see it. A routine that does run has to mark the IRP itself.
            // Above the top location there is nothing to mark.
            IoMarkIrpPending(irp);
        }
    }
    IrpBlock* block = blockOf(irp);
    if (!block)
        return;
    if (block->kind == IrpKind::Threaded) {
        // The test is for errors, not for success, so a warning status still delivers the partial
        // output that the driver produced.
        if (block->bufferedOutput && block->userOutput && !NT_ERROR(irp->IoStatus.Status)) {
            // The smallest of three limits counts: what the driver reports, what the caller has
            // room for and what the buffer holds. With 32 bytes in, 16 out and 20 reported, 16 are
            // copied.
            size_t count = std::min<size_t>({irp->IoStatus.Information, block->outputLength, block->system.size()});
            if (count)
                std::memcpy(block->userOutput, block->system.data(), count);
        }
        // Everything still needed is copied out first, because deleteIrp destroys the IRP that
        // holds these fields.
        IO_STATUS_BLOCK* status = irp->UserIosb;
        KEVENT* event = irp->UserEvent;
        IO_STATUS_BLOCK copy = irp->IoStatus;
        deleteIrp(irp);
        if (status)
            *status = copy;
        // The event comes last: it wakes the sender, which reads the status block at once and may
        // then leave the frame that holds both.
        if (event)
            KeSetEvent(event, 0, 0);
        return;
    }
    // An IRP from IoAllocateIrp that gets this far is freed here. A sender that wants to keep it
    // must return STATUS_MORE_PROCESSING_REQUIRED from its completion routine and later call
    // IoFreeIrp.
    deleteIrp(irp);
}

// Returns 1 only when a cancel routine was found and called. An IRP that has already been deleted
// is no longer in the map and gives 0 without being read.
BOOLEAN IoCancelIrp(IRP* irp)
{
    PDRIVER_CANCEL routine;
    {
        auto& s = kernelState();
        std::lock_guard guard(s.lock);
        if (!s.irps.count(irp))
            return 0;
        irp->Cancel = 1;
        routine = irp->CancelRoutine;
        // Taking the routine under the lock settles the race with IoSetCancelRoutine: only one
        // side gets the pointer. A driver that clears its routine and gets null back knows that a
        // cancel has taken it, if one was set.
        irp->CancelRoutine = nullptr;
    }
    // The Cancel flag stays set, so a driver that looks at it later can still see the request to
    // cancel.
    if (!routine)
        return 0;
    // Called without the lock, because a cancel routine usually completes the IRP, and
    // IoCompleteRequest takes the lock.
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return 1;
}

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    PDRIVER_CANCEL previous = irp->CancelRoutine;
    irp->CancelRoutine = routine;
    return previous;
}

void IoInvalidateDeviceRelations(DEVICE_OBJECT*, DEVICE_RELATION_TYPE)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    ++s.invalidations;
}

// The count starts at 1, a share that belongs to the lock itself. Balanced acquire and release
// pairs therefore never reach 0, and the event stays unset until IoReleaseRemoveLockAndWait gives
// that share up.
void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG, ULONG, ULONG)
{
    lock->Removed = 0;
    lock->IoCount = 1;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, 0);
}

// A refused acquisition does not raise the count, so it must not be followed by a release.
NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void*)
{
    auto& s = kernelState();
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
        auto& s = kernelState();
        std::lock_guard guard(s.lock);
        last = --lock->IoCount == 0;
    }
    if (last)
        KeSetEvent(&lock->RemoveEvent, 0, 0);
}

// The caller must hold one acquisition, which is released here. With no other holder the count
// goes 2, 1, 0 and the wait ends at once; with one other it stops at 1, and that holder's release
// sets the event. Removed is set first so that the count can only fall from then on.
void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag)
{
    {
        auto& s = kernelState();
        std::lock_guard guard(s.lock);
        lock->Removed = 1;
    }
    IoReleaseRemoveLock(lock, tag); // the acquisition of this request
    IoReleaseRemoveLock(lock, tag); // the initial count
    KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, 0, nullptr);
}

// The string points at the source without copying it, so the source must outlive it. Lengths are
// in bytes: two characters give 4 and 6, and a null source gives 0 for both.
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

// The entry leaves the table before the file is closed, so closing the same handle again fails
// instead of closing the file twice. A handle without a file, such as one to a link, only loses
// its entry.
NTSTATUS ZwClose(HANDLE handle)
{
    FILE_OBJECT* file = nullptr;
    {
        auto& s = kernelState();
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

// The status block is filled on failure too, but the handle is written only on success. Handle
// values count upwards and are not reused after ZwClose.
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
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    uintptr_t id = s.nextHandle++;
    HandleEntry entry;
    entry.file = file;
    s.handles[id] = entry;
    *handle = reinterpret_cast<HANDLE>(id);
    return STATUS_SUCCESS;
}

namespace {

// Does the work for both control calls: finds the handle's file, sends a buffered request and
// waits for it. The request has finished when this returns, so its status is both the return value
// and the one in the caller's block.
NTSTATUS handleControl(HANDLE handle, IO_STATUS_BLOCK* status, ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength, int major)
{
    FILE_OBJECT* file = nullptr;
    {
        auto& s = kernelState();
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
    // For this major the code is also stored in the parameters' file-system member. The request
    // has not been sent, so its location is still the next one, not the current one.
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

// The handle keeps its own copy of the target, so it still answers queries after the link is
// deleted. A device's name is refused with a type mismatch.
NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes)
{
    auto& s = kernelState();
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

// The length is reported before the size check, so a caller whose buffer is too small learns what
// it needs. It counts bytes without a terminator, and none is written: "\Device\X" gives 18.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, UNICODE_STRING* target, ULONG* returnedLength)
{
    auto& s = kernelState();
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

// The map is a constant zero; links created in the namespace do not change it.
NTSTATUS ZwQueryDeviceMap(ULONG* driveMap)
{
    *driveMap = 0;
    return STATUS_SUCCESS;
}
