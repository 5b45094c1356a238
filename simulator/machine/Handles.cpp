// Opens, handles and the way a request enters a device: a path is resolved through the name
// table to a device and the rest of the path; access, share modes and volume locks are checked
// under the machine lock; a request then runs in the device's layers with no machine lock held.
#include "simulator/machine/MachineInternals.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"

namespace nsh::simulator {

using namespace nsh::device;

namespace {

constexpr uint32_t kAllAccess = kFileReadData | kFileWriteData | kFileReadAttributes | kSynchronize;

// Requests that change a volume's or a disk's state: they need read and write access.
bool isManagementRequest(uint32_t code)
{
    switch (code) {
    case kFsctlLockVolume:
    case kFsctlUnlockVolume:
    case kFsctlDismountVolume:
    case kIoctlVolumeOffline:
    case kIoctlVolumeOnline:
    case kIoctlStorageMediaRemoval:
    case kIoctlStorageEjectMedia:
        return true;
    default:
        return false;
    }
}

} // namespace

uint64_t Machine::open(const std::wstring& rawPath, uint32_t access, uint32_t share, const Caller& caller, uint32_t& error)
{
    std::wstring path = rawPath;
    // "\\.\E:\" and "\\?\Volume{...}\" name the volume itself.
    if (path.size() > 4 && path.back() == L'\\')
        path.pop_back();
    if (path.size() > 4096) {
        error = kErrorFileNotFound;
        return 0;
    }
    return openResolved(NameTable::kernelName(path), access, share, caller, false, error);
}

uint64_t Machine::openResolved(const std::wstring& name, uint32_t access, uint32_t share, const Caller& caller, bool fromLayer,
                               uint32_t& error)
{
    std::string driveName;
    {
        Guard lock(*this);
        NameTable::Resolved resolved;
        if (!m_names.resolve(name, resolved)) {
            error = kErrorFileNotFound;
            return 0;
        }
        if (auto* disk = dynamic_cast<DiskLayer*>(resolved.device.get()))
            driveName = disk->drive();
        else if (auto* volume = dynamic_cast<VolumeLayer*>(resolved.device.get()))
            driveName = volume->drive();
        else if (auto* hid = dynamic_cast<HidLayer*>(resolved.device.get()))
            driveName = hid->drive();
        else
            for (const auto& d : m_drives)
                if (d->plugged && (resolved.device == d->top() || resolved.device == d->port))
                    driveName = d->description.name;
    }
    if (!fromLayer) {
        if (auto fault = takeFault("open", driveName, std::nullopt, false)) {
            waitFault(*fault);
            if ((error = fault->error) != 0)
                return 0;
        }
    }

    Guard lock(*this);
    NameTable::Resolved resolved;
    if (!m_names.resolve(name, resolved)) {
        error = kErrorFileNotFound;
        return 0;
    }
    auto handle = std::make_unique<Handle>();
    handle->target = resolved.device;
    handle->deviceName = resolved.name;
    handle->rest = resolved.rest;
    handle->fromLayer = fromLayer;
    handle->caller = caller;
    Drive* drive = nullptr;
    Volume* volume = nullptr;
    if (auto* v = dynamic_cast<VolumeLayer*>(resolved.device.get())) {
        handle->drive = v->drive();
        handle->volumeId = v->volumeId();
        drive = findDrive(v->drive());
        volume = drive ? volumeById(*drive, v->volumeId()) : nullptr;
        if (!volume) {
            error = kErrorFileNotFound;
            return 0;
        }
        handle->mountGeneration = volume->mountGeneration;
    } else {
        handle->drive = driveName;
    }

    // Disks and volumes give read and write access only to the administrators; anyone else gets
    // a handle for queries when they ask for no more than that.
    uint32_t wanted = 0;
    if (access & (kMaximumAllowed | kGenericAll))
        wanted = kAllAccess;
    if (access & kGenericRead)
        wanted |= kFileReadData | kFileReadAttributes | kSynchronize;
    if (access & kGenericWrite)
        wanted |= kFileWriteData | kSynchronize;
    wanted |= access & (kFileReadData | kFileWriteData | kFileReadAttributes | kSynchronize);
    if (!fromLayer && resolved.device->dataNeedsAdministrator() && !isAdministrator(caller)) {
        bool asksData = (access & (kGenericRead | kGenericWrite | kGenericAll | kFileReadData | kFileWriteData)) != 0;
        if (asksData) {
            error = kErrorAccessDenied;
            return 0;
        }
        wanted &= kFileReadAttributes | kSynchronize;
    }
    if (volume && volume->lockedBy != 0) {
        error = kErrorAccessDenied;
        return 0;
    }
    // Share modes: a handle that reads or writes needs the others to share that, and they it.
    for (const auto& [id, h] : m_handles) {
        if (h->target != handle->target || h->rest != handle->rest)
            continue;
        bool conflict = ((wanted & kFileReadData) && !(h->share & kFileShareRead))
            || ((wanted & kFileWriteData) && !(h->share & kFileShareWrite))
            || ((h->access & kFileReadData) && !(share & kFileShareRead))
            || ((h->access & kFileWriteData) && !(share & kFileShareWrite));
        if (conflict) {
            error = kErrorSharingViolation;
            return 0;
        }
    }
    // The device itself judges the rest of the path (a control device routes by it).
    std::shared_ptr<DeviceLayer> target = handle->target;
    std::wstring rest = handle->rest;
    handle->id = m_nextHandle++;
    lock.unlock();
    if (uint32_t refused = target->open(handle->id, rest, caller); refused != 0) {
        error = refused;
        return 0;
    }
    lock.lock();
    if (volume) {
        drive = findDrive(handle->drive);
        volume = drive ? volumeById(*drive, handle->volumeId) : nullptr;
        if (!volume) {
            error = kErrorFileNotFound;
            return 0;
        }
        volume->mounted = true;
    }
    handle->access = wanted;
    handle->share = share;
    uint64_t id = handle->id;
    m_handles.emplace(id, std::move(handle));
    error = kErrorSuccess;
    return id;
}

size_t Machine::otherHandles(const Handle& handle) const
{
    // Only a handle that reads or writes reaches the volume's file system. One for queries (no
    // access, attributes, synchronize) is answered by the volume device itself, so it keeps no
    // lock back, whoever holds it.
    size_t count = 0;
    for (const auto& [id, h] : m_handles)
        if (id != handle.id && h->target == handle.target && !h->fromLayer && (h->access & (kFileReadData | kFileWriteData)))
            ++count;
    return count;
}

void Machine::close(uint64_t handle)
{
    std::shared_ptr<DeviceLayer> target; // told and released after the lock
    {
        Guard lock(*this);
        auto it = m_handles.find(handle);
        if (it == m_handles.end())
            return;
        // Closing the handle that holds a lock ends the lock.
        if (Drive* d = findDrive(it->second->drive))
            for (auto& v : d->volumes)
                if (v.lockedBy == handle)
                    v.lockedBy = 0;
        target = it->second->target;
        m_handles.erase(it);
    }
    if (target)
        target->closed(handle);
}

ControlReply Machine::submit(uint64_t handleId, IoRequest request, bool checkAccess)
{
    std::shared_ptr<DeviceLayer> target;
    std::string driveName;
    uint32_t access = 0;
    {
        Guard lock(*this);
        auto it = m_handles.find(handleId);
        if (it == m_handles.end())
            return failedReply(kErrorInvalidHandle);
        target = it->second->target;
        driveName = it->second->drive;
        access = it->second->access;
        request.caller = it->second->caller;
        request.fileName = it->second->rest;
    }
    request.handle = handleId;
    const char* call = request.kind == IoKind::Read ? "read" : request.kind == IoKind::Write ? "write" : "control";
    std::optional<uint32_t> code;
    if (request.kind == IoKind::Control)
        code = request.code;
    if (auto fault = takeFault(call, driveName, code, false)) {
        waitFault(*fault);
        if (fault->error != 0)
            return failedReply(fault->error);
    }
    if (checkAccess) {
        uint32_t required = 0;
        if (request.kind == IoKind::Read)
            required = 1;
        else if (request.kind == IoKind::Write)
            required = 2;
        else
            required = isManagementRequest(request.code) ? 3 : requiredAccessBits(request.code);
        if (((required & 1) && !(access & kFileReadData)) || ((required & 2) && !(access & kFileWriteData)))
            return failedReply(kErrorAccessDenied);
    }
    ControlReply reply;
    {
        ++t_requestsCarried;
        struct Carried {
            ~Carried() { --t_requestsCarried; }
        } carried;
        reply = target->dispatch(request);
    }
    afterUnlock();
    return reply;
}

ControlReply Machine::control(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                              const std::vector<uint8_t>& dataOut, uint32_t dataInSize)
{
    IoRequest request;
    request.kind = IoKind::Control;
    request.code = code;
    request.in = in;
    request.outSize = outSize;
    request.dataOut = dataOut;
    request.dataInSize = dataInSize;
    return submit(handle, std::move(request), true);
}

ControlReply Machine::read(uint64_t handle, uint64_t offset, uint32_t length)
{
    IoRequest request;
    request.kind = IoKind::Read;
    request.offset = offset;
    request.dataInSize = length;
    return submit(handle, std::move(request), true);
}

ControlReply Machine::write(uint64_t handle, uint64_t offset, const std::vector<uint8_t>& data)
{
    IoRequest request;
    request.kind = IoKind::Write;
    request.offset = offset;
    request.dataOut = data;
    return submit(handle, std::move(request), true);
}

} // namespace nsh::simulator
