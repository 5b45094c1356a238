// The built-in layers of a disk's stack and of its volumes. The disk and volume layers answer
// from the machine's records under the machine lock, with the request structures' 64-bit
// layouts; a volume lock is refused while another handle is open, a forced dismount leaves other
// handles unable to reach the file system. Requests for the drive itself go down to the port.
#include "simulator/machine/MachineInternals.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "simulator/Bytes.h"

#include <algorithm>

namespace nsh::simulator {

using namespace nsh::device;

namespace {

constexpr uint32_t kFileDeviceDisk = 7;
constexpr uint32_t kNoPartition = 0xFFFFFFFF;

// A control code carries its device type in the upper 16 bits, so 0x00090018 shifts down to 9, the
// file system type.
bool isFileSystemControl(uint32_t code)
{
    return (code >> 16) == 0x9;
}

// Fills three 32-bit fields: device type at 0, disk number at 4, partition at 8. Callers check for
// room for the 12 bytes first.
std::vector<uint8_t> deviceNumber(uint32_t number, uint32_t partition)
{
    std::vector<uint8_t> out(12, 0);
    putU32(out, 0, kFileDeviceDisk);
    putU32(out, 4, number);
    putU32(out, 8, partition);
    return out;
}

uint8_t mbrType(const std::string& fileSystem)
{
    // The match is exact and case-sensitive, so "fat32" or an empty name also ends at 0x07.
    if (fileSystem == "FAT32")
        return 0x0C;
    if (fileSystem == "FAT")
        return 0x06;
    return 0x07; // NTFS, exFAT and raw partitions
}

// The GPT partition type of basic data, as its bytes lie in memory.
const uint8_t kBasicDataType[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Derives the 16 bytes from the seed alone, one hash for each 32-bit word with "#0" to "#3"
// appended. Nothing is stored: the same disk name gives the same identifier on the next query, and
// a different seed suffix keeps disk and partition identifiers apart.
void putGuid(std::vector<uint8_t>& out, size_t at, const std::string& seed)
{
    for (int i = 0; i < 4; ++i)
        putU32(out, at + 4 * i, stableHash(seed + "#" + std::to_string(i)));
}

// Requests the disk layer hands down to the port unchanged.
bool isDriveRequest(uint32_t code)
{
    // The volume layer uses the same list to decide what it passes to its disk, so a code added
    // here becomes reachable through volumes too.
    switch (code) {
    case kIoctlScsiPassThrough:
    case kIoctlScsiPassThroughDirect:
    case kIoctlAtaPassThrough:
    case kIoctlAtaPassThroughDirect:
    case kIoctlIdePassThrough:
    case kIoctlScsiMiniport:
    case kSmartGetVersion:
    case kSmartSendDriveCommand:
    case kSmartRcvDriveData:
    case kIoctlDiskVerify:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- disk -------------------------------------------------------------------------------------

ControlReply Machine::DiskLayer::dispatch(IoRequest& request)
{
    if (gone)
        return failedReply(kErrorDeviceNotConnected);
    // Reads, writes and the listed drive requests go down the stack; the remaining control codes
    // are answered below from the machine's record.
    if (request.kind != IoKind::Control || isDriveRequest(request.code)) {
        {
            // This scope releases the machine lock before callLower, so other requests need not
            // wait while the lower layers work.
            Guard lock(m_machine);
            Drive* drive = m_machine.findDrive(m_drive);
            // The generation ties this layer to one plugging of the drive. A drive found under the
            // same name but with another generation is not the one this stack was built for, so
            // the request fails as disconnected.
            if (!drive || !drive->plugged || drive->plugGeneration != m_plugGeneration)
                return failedReply(kErrorDeviceNotConnected);
            // Without a medium, reads, writes and verify stop here, while the pass-through and
            // SMART requests still reach the drive.
            if (!drive->mediaPresent && (request.kind != IoKind::Control || request.code == kIoctlDiskVerify))
                return failedReply(kErrorNotReady);
        }
        return callLower(request);
    }

    // Held until the reply is built, because the cases below read and change the drive's record
    // through a reference.
    Guard lock(m_machine);
    Drive* found = m_machine.findDrive(m_drive);
    if (!found || !found->plugged || found->plugGeneration != m_plugGeneration)
        return failedReply(kErrorDeviceNotConnected);
    Drive& drive = *found;
    uint32_t outSize = request.outSize;
    const auto& in = request.in;
    bool floppy = drive.description.bus == Bus::Floppy;
    switch (request.code) {
    case kIoctlStorageGetDeviceNumber:
        if (outSize < 12)
            return failedReply(kErrorInsufficientBuffer);
        // The whole disk reports partition 0, and a floppy reports 0xFFFFFFFF because it has no
        // partitions.
        return doneReply(deviceNumber(static_cast<uint32_t>(drive.diskNumber), floppy ? kNoPartition : 0));
    case kIoctlDiskGetLengthInfo: {
        if (!drive.mediaPresent)
            return failedReply(kErrorNotReady);
        if (outSize < 8)
            return failedReply(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(8, 0);
        putU64(out, 0, drive.media.length);
        return doneReply(out);
    }
    case kIoctlDiskGetDriveLayout: {
        if (!drive.mediaPresent)
            return failedReply(kErrorNotReady);
        auto placed = placePartitions(drive.description, drive.media);
        // An MBR table has four slots even when some are unused; other styles get one entry per
        // partition, but at least one. Two MBR partitions therefore need 8 + 32 * 4 = 136 bytes,
        // and the two spare entries stay zero.
        size_t entries = drive.media.style == "MBR" ? 4 : std::max<size_t>(placed.size(), 1);
        size_t size = 8 + 32 * entries;
        if (outSize < size)
            return failedReply(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(size, 0);
        putU32(out, 0, static_cast<uint32_t>(entries));
        // The seed is the same as in the extended layout below, so both replies give one MBR disk
        // the same signature.
        putU32(out, 4, stableHash(drive.description.name + "#signature"));
        // The second bound keeps the writes inside the buffer: partitions beyond the fourth of an
        // MBR disk are left out.
        for (size_t i = 0; i < placed.size() && i < entries; ++i) {
            size_t at = 8 + 32 * i;
            putU64(out, at, placed[i].offset);
            putU64(out, at + 8, placed[i].length);
            // The sectors ahead of the partition, counted in units of 512 bytes: an offset of
            // 1048576 gives 2048.
            putU32(out, at + 16, static_cast<uint32_t>(placed[i].offset / 512));
            putU32(out, at + 20, placed[i].number);
            putU8(out, at + 24, mbrType(placed[i].description.fileSystem));
            putU8(out, at + 25, drive.description.system && placed[i].number == 1 ? 1 : 0);
            putU8(out, at + 26, 1);
        }
        return doneReply(out);
    }
    case kIoctlDiskGetDriveLayoutEx: {
        if (!drive.mediaPresent)
            return failedReply(kErrorNotReady);
        auto placed = placePartitions(drive.description, drive.media);
        bool gpt = drive.media.style == "GPT";
        // Unlike the older layout, a GPT disk without partitions has no entry here and its reply
        // is the 48-byte header alone. Three GPT partitions need 48 + 144 * 3 = 480 bytes.
        size_t entries = gpt ? placed.size() : 4;
        size_t size = 48 + 144 * entries;
        if (outSize < size)
            return failedReply(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(size, 0);
        putU32(out, 0, gpt ? 1 : 0);
        putU32(out, 4, static_cast<uint32_t>(entries));
        if (gpt) {
            putGuid(out, 8, drive.description.name + "#disk");
            putU64(out, 24, 17408);
            // The lengths are unsigned, so a medium of 34816 bytes or less is given 0 instead of a
            // difference that wraps to a huge value.
            putU64(out, 32, drive.media.length > 2 * 17408 ? drive.media.length - 2 * 17408 : 0);
            putU32(out, 40, 128);
        } else {
            putU32(out, 8, stableHash(drive.description.name + "#signature"));
        }
        for (size_t i = 0; i < placed.size() && i < entries; ++i) {
            // Each entry has its common fields in the first 32 bytes; what follows from byte 32
            // depends on the style.
            size_t at = 48 + 144 * i;
            putU32(out, at, gpt ? 1 : 0);
            putU64(out, at + 8, placed[i].offset);
            putU64(out, at + 16, placed[i].length);
            putU32(out, at + 24, placed[i].number);
            if (gpt) {
                putBytes(out, at + 32, kBasicDataType, sizeof kBasicDataType);
                putGuid(out, at + 48, drive.description.name + "#partition" + std::to_string(placed[i].number));
                const std::string& label = placed[i].description.label;
                // The name has room for 36 units of 16 bits, from byte 72 to the entry's end at
                // 144; a longer label would run into the next entry. A label of 36 bytes or more
                // leaves no terminating zero. The cast avoids sign extension: byte 0xE4 becomes
                // 0x00E4, not 0xFFE4.
                for (size_t c = 0; c < label.size() && c < 36; ++c)
                    putU16(out, at + 72 + 2 * c, static_cast<uint8_t>(label[c]));
            } else {
                putU8(out, at + 32, mbrType(placed[i].description.fileSystem));
                putU8(out, at + 33, drive.description.system && placed[i].number == 1 ? 1 : 0);
                putU8(out, at + 34, 1);
                putU32(out, at + 36, static_cast<uint32_t>(placed[i].offset / 512));
            }
        }
        return doneReply(out);
    }
    case kIoctlDiskUpdateProperties: {
        if (!drive.mediaPresent)
            return failedReply(kErrorNotReady);
        std::string error;
        // The state is loaded before the volumes are refreshed from it; if loading fails, the
        // refresh is skipped.
        if (!m_machine.loadDriveState(drive, error))
            return failedReply(kErrorIoDevice);
        m_machine.refreshVolumes(drive);
        return doneReply();
    }
    case kIoctlDiskSetDriveLayoutEx:
    case kIoctlDiskCreateDisk:
    case kIoctlDiskDeleteDriveLayout:
        // The machine's disk administration (no handle) sends these down the disk's path ahead of
        // the change it then carries out, so that the disk's filters judge them; a program's own
        // layout requests are not carried out here.
        if (request.handle != 0)
            return failedReply(kErrorInvalidFunction);
        return drive.mediaPresent ? doneReply() : failedReply(kErrorNotReady);
    case kIoctlStorageMediaRemoval: {
        if (in.size() < 1)
            return failedReply(kErrorInvalidParameter);
        // The flag belongs to the requesting handle: a nonzero first byte sets it and zero clears
        // it. Requests passed down by a volume keep their handle, so they land here in the same
        // way.
        auto it = m_machine.m_handles.find(request.handle);
        if (it != m_machine.m_handles.end())
            it->second->preventsRemoval = in[0] != 0;
        return doneReply();
    }
    case kIoctlStorageEjectMedia: {
        if (drive.description.system || drive.description.bus == Bus::Internal)
            return failedReply(kErrorInvalidFunction);
        // A removal block set by any handle on this drive refuses the eject, the requester's own
        // included.
        for (const auto& [id, h] : m_machine.m_handles)
            if (h->drive == drive.description.name && h->preventsRemoval)
                return failedReply(kErrorBusy);
        // The requester's own lock is no obstacle, so a program can lock a volume and then eject
        // through the same handle.
        for (const auto& v : drive.volumes)
            if (v.lockedBy != 0 && v.lockedBy != request.handle)
                return failedReply(kErrorAccessDenied);
        m_machine.removeVolumes(drive);
        return doneReply();
    }
    default:
        return failedReply(kErrorInvalidFunction);
    }
}

// ---- volume -----------------------------------------------------------------------------------

ControlReply Machine::VolumeLayer::dispatch(IoRequest& request)
{
    Guard lock(m_machine);
    Drive* drive = m_machine.findDrive(m_drive);
    // The volume is looked up by its identifier on each request, so one that has since been
    // removed is answered as disconnected.
    Volume* volume = drive ? m_machine.volumeById(*drive, m_volumeId) : nullptr;
    if (!volume || !drive->plugged)
        return failedReply(kErrorDeviceNotConnected);
    auto handleIt = m_machine.m_handles.find(request.handle);
    Handle* handle = handleIt == m_machine.m_handles.end() ? nullptr : handleIt->second.get();
    if (!handle)
        return failedReply(kErrorInvalidHandle);
    // What the volume sends to its disk enters the disk's stack at its top, through its filters.
    auto toDisk = [&request, below = drive->top()](Guard& held) {
        held.unlock();
        return below ? below->dispatch(request) : failedReply(kErrorDeviceNotConnected);
    };

    // Reads and writes of a volume are of its bytes: the disk's at the volume's offset.
    if (request.kind != IoKind::Control) {
        uint64_t length = request.kind == IoKind::Read ? request.dataInSize : request.dataOut.size();
        // Subtracting avoids the overflow that offset + length could have. In a volume of 1000
        // bytes, 200 bytes at offset 900 fail because only 100 remain.
        if (request.offset > volume->length || length > volume->length - request.offset)
            return failedReply(kErrorSectorNotFound);
        // The request is changed in place, so the layers below see a disk offset: 512 in a volume
        // that starts at 1048576 becomes 1049088.
        request.offset += volume->offset;
        return toDisk(lock);
    }

    uint32_t code = request.code;
    uint32_t outSize = request.outSize;
    bool floppy = drive->description.bus == Bus::Floppy;
    // A lockedBy of 0 means unlocked. The lock holder is exempt from the check below, so it can
    // still unlock after taking the volume offline.
    bool holdsLock = volume->lockedBy == handle->id;
    // After a forced dismount or offline, other handles no longer reach the file system.
    if (isFileSystemControl(code) && !holdsLock && (volume->offline || handle->mountGeneration != volume->mountGeneration))
        return failedReply(kErrorNotReady);
    switch (code) {
    case kIoctlStorageGetDeviceNumber:
        if (outSize < 12)
            return failedReply(kErrorInsufficientBuffer);
        return doneReply(deviceNumber(static_cast<uint32_t>(drive->diskNumber), floppy ? kNoPartition : volume->partitionNumber));
    case kIoctlDiskGetLengthInfo: {
        if (outSize < 8)
            return failedReply(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(8, 0);
        putU64(out, 0, volume->length);
        return doneReply(out);
    }
    case kIoctlVolumeGetVolumeDiskExtents: {
        if (outSize < 32)
            return failedReply(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(32, 0);
        // A volume here is one extent on one disk: the count is at 0, and the extent starts at 8,
        // aligned for its 64-bit offset and length.
        putU32(out, 0, 1);
        putU32(out, 8, static_cast<uint32_t>(drive->diskNumber));
        putU64(out, 16, volume->offset);
        putU64(out, 24, volume->length);
        return doneReply(out);
    }
    case kFsctlLockVolume:
        // Locks do not nest: a repeated lock by the holder succeeds, and a single unlock releases
        // it.
        if (holdsLock)
            return doneReply();
        if (volume->lockedBy != 0 || m_machine.otherHandles(*handle) > 0 || drive->inUse)
            return failedReply(kErrorAccessDenied);
        volume->lockedBy = handle->id;
        return doneReply();
    case kFsctlUnlockVolume:
        if (!holdsLock)
            return failedReply(kErrorNotLocked);
        volume->lockedBy = 0;
        return doneReply();
    case kFsctlDismountVolume:
        if (volume->lockedBy != 0 && !holdsLock)
            return failedReply(kErrorAccessDenied);
        volume->mounted = false;
        // Raising the generation cuts off the other handles, while the caller takes the new value.
        // From 4 it goes to 5 for the volume and this handle, and a handle still at 4 fails the
        // check above.
        handle->mountGeneration = ++volume->mountGeneration;
        return doneReply();
    case kIoctlVolumeOffline:
        // The generation is left alone, so going online again restores file system access to
        // handles that are still current.
        volume->offline = true;
        volume->mounted = false;
        return doneReply();
    case kIoctlVolumeOnline:
        volume->offline = false;
        return doneReply();
    case kIoctlStorageMediaRemoval:
    case kIoctlStorageEjectMedia:
    case kIoctlDiskUpdateProperties:
        // The volume passes these down to its disk.
        return toDisk(lock);
    default:
        if (isDriveRequest(code))
            return toDisk(lock);
        return failedReply(kErrorInvalidFunction);
    }
}

// ---- HID --------------------------------------------------------------------------------------

ControlReply Machine::HidLayer::dispatch(IoRequest&)
{
    // This layer carries out no request; the error only tells a removed device from one that is
    // present.
    return failedReply(gone ? kErrorDeviceNotConnected : kErrorInvalidFunction);
}

} // namespace nsh::simulator
