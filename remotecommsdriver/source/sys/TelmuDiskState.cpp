// TELMUDRV's disk state word: the state query, mount, the volume list, dismount with
// de-authorisation or upload, the power-up check, and the rules for requests that pass through a
// filter device.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Copying by bytes lets the destination sit at an unaligned offset within a caller's buffer.
void writeU32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

// A UTF-16 name built from ASCII text.
struct WideName {
    WCHAR text[TELMU_NAME_MAX];
    UNICODE_STRING string;
    explicit WideName(const char* ascii)
    {
        ULONG n = 0;
        // Text longer than TELMU_NAME_MAX - 1 characters is cut so the NUL fits. The step through
        // UCHAR stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        for (; ascii[n] && n + 1 < TELMU_NAME_MAX; ++n)
            text[n] = static_cast<WCHAR>(static_cast<UCHAR>(ascii[n]));
        text[n] = 0;
        RtlInitUnicodeString(&string, text);
    }
};

// Opens the symbolic link, reads where it points and closes it again. On success the target is
// NUL-terminated and length holds its size in bytes without that NUL; on failure length is left as
// it was.
NTSTATUS readLink(const UNICODE_STRING& name, WCHAR* target, ULONG targetBytes, ULONG* length)
{
    OBJECT_ATTRIBUTES attributes;
    UNICODE_STRING copy = name;
    InitializeObjectAttributes(&attributes, &copy, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE link = nullptr;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING value;
    value.Buffer = target;
    value.Length = 0;
    // One character is held back for the NUL written below. With a 512-byte buffer the longest
    // target is 510 bytes, which telmu_find_volumes relies on when it copies a target into its
    // mount manager query.
    value.MaximumLength = static_cast<USHORT>(targetBytes - sizeof(WCHAR));
    ULONG returned = 0;
    status = ZwQuerySymbolicLinkObject(link, &value, &returned);
    ZwClose(link);
    if (NT_SUCCESS(status)) {
        *length = value.Length;
        target[value.Length / sizeof(WCHAR)] = 0;
    }
    return status;
}

// Strings of a volume list, packed from the end of the buffer towards the entries.
class ListStrings {
public:
    // Rounding the length down to an even number keeps each string on a WCHAR boundary relative to
    // the list: a length of 257 starts packing at 256.
    ListStrings(UCHAR* list, ULONG length) : m_list(list), m_top(length & ~1u) {}
    // Places the text and a NUL; 0 when it would reach the entry being filled.
    ULONG place(const WCHAR* text, ULONG characters, ULONG entryEnd)
    {
        ULONG bytes = (characters + 1) * sizeof(WCHAR);
        // The first test keeps the subtraction from wrapping below zero. As entryEnd is at least
        // the header size in the calls here, a real offset is never 0 and 0 can mean failure.
        // Example: 3 characters take 8 bytes, so a top of 256 yields offset 248.
        if (m_top < bytes || m_top - bytes < entryEnd)
            return 0;
        m_top -= bytes;
        std::memcpy(m_list + m_top, text, characters * sizeof(WCHAR));
        std::memset(m_list + m_top + characters * sizeof(WCHAR), 0, sizeof(WCHAR));
        return m_top;
    }

private:
    UCHAR* m_list;
    ULONG m_top;
};

// Recognises a mount manager volume name by its length and fixed characters. The prefix of 4,
// "Volume{" of 7, a GUID of 36 and the brace make 48 characters, or 96 bytes; 98 bytes means one
// trailing backslash. The GUID starts at index 11, which puts its dashes at 19, 24, 29 and 34 and
// the brace at 47.
bool isUniqueName(const WCHAR* link, ULONG bytes)
{
    if (bytes != 96 && bytes != 98)
        return false;
    static const WCHAR kVolume[] = u"Volume{";
    if (link[0] != u'\\' || (link[1] != u'?' && link[1] != u'\\') || link[2] != u'?' || link[3] != u'\\')
        return false;
    for (int i = 0; i < 7; ++i)
        if (link[4 + i] != kVolume[i])
            return false;
    if (link[19] != u'-' || link[24] != u'-' || link[29] != u'-' || link[34] != u'-' || link[47] != u'}')
        return false;
    return bytes == 96 || link[48] == u'\\';
}

// Twelve prefix characters plus a letter and a colon make 14 characters, hence exactly 28 bytes.
// Only upper-case letters match.
bool isDriveLetter(const WCHAR* link, ULONG bytes)
{
    static const WCHAR kDos[] = u"\\DosDevices\\";
    if (bytes != 28)
        return false;
    for (int i = 0; i < 12; ++i)
        if (link[i] != kDos[i])
            return false;
    return link[12] >= u'A' && link[12] <= u'Z' && link[13] == u':';
}

NTSTATUS splitVerifyComplete(DEVICE_OBJECT*, IRP* own, void* parameter);

// Carries a split verify from splitVerify to its completion routine. Verify is the system buffer
// of the driver's own IRP, so the block must come from nonpaged pool and live until that IRP
// completes.
struct SplitVerify {
    IRP* Original;
    TelmuDeviceContext* Filter;
    VERIFY_INFORMATION Verify;
};

} // namespace

// Asks the device for its state and uses the answer to settle the state word, but only while that
// word is unknown; a known state is never overwritten here. The output is the current state word
// followed by the answer's data after its 4-byte header.
NTSTATUS telmu_disk_state(TelmuDriverContext*, TelmuDeviceContext* control, TelmuHandleContext* hc, DEVICE_OBJECT* exchange, DEVICE_OBJECT* pdo, IRP* request, UCHAR* answer, ULONG answerLength, ULONG* answered)
{
    *answered = 0;
    UCHAR* command = hc->CommandBuffer;
    std::memset(command, 0, sizeof hc->CommandBuffer);
    command[0] = TELMU_CMD_CHIP;
    command[2] = TELMU_IDX_STATE_QUERY;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = telmu_remote_command(control, hc, exchange, pdo, request, command, 4, 12, hc->Timeout, &iosb);
    ULONG length = static_cast<ULONG>(iosb.Information);
    if (!NT_SUCCESS(status) || length < 4)
        return status;
    UCHAR sts = command[1];
    // The word can be settled even when the call then returns STATUS_NOT_IMPLEMENTED: a status
    // byte of 2 alone marks the disk mounted. With status 0, the 16-bit value at offset 4 decides,
    // 0 for unauthenticated and 1 for mounted; other values leave the state unknown.
    if (*hc->State == TELMU_STATE_UNKNOWN) {
        if (sts == 0 && length >= 12) {
            USHORT authenticated;
            std::memcpy(&authenticated, command + 4, 2);
            if (authenticated == 0)
                *hc->State = TELMU_STATE_UNAUTH;
            else if (authenticated == 1)
                *hc->State = TELMU_STATE_MOUNTED;
        } else if (sts == 2) {
            *hc->State = TELMU_STATE_MOUNTED;
        }
    }
    if (sts != 0 || length < 12)
        return STATUS_NOT_IMPLEMENTED;
    // The state word adds 4 bytes in front, so a 12-byte answer needs an output buffer of at least
    // 16.
    if (answerLength < length + 4)
        return STATUS_BUFFER_TOO_SMALL;
    TelmuDiskState state{};
    state.state = *hc->State;
    std::memcpy(state.answer, command + 4, sizeof state.answer);
    std::memcpy(answer, &state, sizeof state);
    *answered = length + 4;
    return STATUS_SUCCESS;
}

// Makes the system look at the disk again and moves the filter's state along with it. The state
// word lives in the filter's context, so a handle without a filter cannot mount. With Relock set,
// as telmu_power_worker does, the same steps end in the unauthenticated state instead of the
// mounted one.
NTSTATUS telmu_disk_mount(TelmuDriverContext*, TelmuDeviceContext*, TelmuHandleContext* hc)
{
    if (!hc->Filter)
        return STATUS_DEVICE_OFF_LINE;
    TelmuDeviceContext* fc = telmu_context(hc->Filter);
    void* layout = ExAllocatePoolWithTag(NonPagedPool, 3072, TELMU_TAG_MOUNT);
    if (!layout)
        return STATUS_NO_MEMORY;
    fc->State = fc->Relock ? TELMU_STATE_DISMOUNTING : TELMU_STATE_MOUNTING;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = telmu_lower_ioctl(hc->Opened, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, nullptr, &iosb);
    // Reading the drive layout is the fallback when the property update is refused. The layout
    // itself is thrown away; only the success of the read matters.
    if (!NT_SUCCESS(status)) {
        status = telmu_lower_ioctl(hc->Opened, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout, 3072, nullptr, &iosb);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(layout, TELMU_TAG_MOUNT);
            return status;
        }
    }
    ULONG driveMap = 0;
    ZwQueryDeviceMap(&driveMap);
    fc->State = fc->Relock ? TELMU_STATE_UNAUTH : TELMU_STATE_MOUNTED;
    ExFreePoolWithTag(layout, TELMU_TAG_MOUNT);
    return STATUS_SUCCESS;
}

// Sends a target device relation query to find the disk object beneath a device. The returned
// object carries a reference that the caller must drop with ObDereferenceObject; null means the
// query failed or did not name exactly one object.
DEVICE_OBJECT* telmu_volume_disk(TelmuDeviceContext*, DEVICE_OBJECT* device)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb);
    if (!irp)
        return nullptr;
    // PnP requests must start out as STATUS_NOT_SUPPORTED, so that a stack in which no driver
    // handles the query reports failure rather than success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    next->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    // The event and status block are on this stack frame, so the wait has no timeout: returning
    // before completion would let the I/O manager write into a dead frame.
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
    if (!NT_SUCCESS(iosb.Status) || !iosb.Information)
        return nullptr;
    auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(iosb.Information);
    DEVICE_OBJECT* disk = nullptr;
    if (relations->Count == 1) {
        disk = relations->Objects[0];
    } else {
        // Each object in the list arrives with its own reference, so all of them are dropped when
        // none is handed on. The list itself belongs to the requester and is freed in either case.
        for (ULONG i = 0; i < relations->Count; ++i)
            ObDereferenceObject(relations->Objects[i]);
    }
    ExFreePoolWithTag(relations, 0);
    return disk;
}

// Builds the list in two passes: first it finds the disk number by comparing physical device
// names, then it walks that disk's partition links and asks the mount manager for each volume's
// names. Entries grow upwards from the header while strings grow down from the end, and the call
// fails with STATUS_BUFFER_TOO_SMALL when they would meet. The header is written last, so the list
// is valid only on success.
NTSTATUS telmu_find_volumes(TelmuDriverContext* dc, TelmuDeviceContext* control, TelmuHandleContext* hc, UCHAR* list, ULONG length)
{
    if (length < sizeof(TelmuVolumeListHeader))
        return STATUS_BUFFER_TOO_SMALL;
    TelmuVolumeListHeader header{};
    header.listSize = TELMU_VOLUME_LIST_MIN;
    header.entrySize = sizeof(TelmuVolumeEntry);
    header.diskSize = hc->DiskSize;
    header.method = hc->Method;
    header.methodCode[0] = hc->MethodCode[0];
    header.methodCode[1] = hc->MethodCode[1];
    header.state = *hc->State;
    ListStrings strings(list, length);

    // The disk's number: the Partition0 link whose disk is this handle's.
    WCHAR diskPdoName[TELMU_NAME_MAX / sizeof(WCHAR)] = {};
    ULONG diskPdoLength = 0;
    // The size passed leaves out the last WCHAR of the zeroed array, so the name stays terminated
    // whatever its length.
    IoGetDeviceProperty(hc->Pdo, DevicePropertyPhysicalDeviceObjectName, sizeof(diskPdoName) - sizeof(WCHAR), diskPdoName, &diskPdoLength);
    UNICODE_STRING diskPdo;
    RtlInitUnicodeString(&diskPdo, diskPdoName);
    char diskName[48] = {};
    NTSTATUS last = STATUS_OBJECT_NAME_NOT_FOUND;
    bool found = false;
    // Disk numbers may have gaps, so a failed probe moves on to the next number and only its
    // status is kept in last.
    for (ULONG n = 0; n < 32 && !found; ++n) {
        char linkName[64];
        std::snprintf(linkName, sizeof linkName, "\\Device\\Harddisk%u\\Partition0", n);
        WideName link(linkName);
        WCHAR target[256];
        ULONG targetLength = 0;
        last = readLink(link.string, target, sizeof target, &targetLength);
        if (!NT_SUCCESS(last))
            continue;
        UNICODE_STRING targetName;
        RtlInitUnicodeString(&targetName, target);
        FILE_OBJECT* file = nullptr;
        DEVICE_OBJECT* device = nullptr;
        last = IoGetDeviceObjectPointer(&targetName, FILE_ALL_ACCESS, &file, &device);
        if (!NT_SUCCESS(last))
            continue;
        DEVICE_OBJECT* disk = telmu_volume_disk(control, device);
        // The file reference kept the opened device alive for the relation query. The disk found
        // has a reference of its own, so the file can go now.
        ObDereferenceObject(file);
        if (!disk) {
            last = STATUS_NO_SUCH_DEVICE;
            continue;
        }
        WCHAR name[TELMU_NAME_MAX / sizeof(WCHAR)] = {};
        ULONG nameLength = 0;
        last = IoGetDeviceProperty(disk, DevicePropertyPhysicalDeviceObjectName, sizeof(name) - sizeof(WCHAR), name, &nameLength);
        ObDereferenceObject(disk);
        // This status means the object is not a physical device object. It ends the whole search,
        // unlike the other failures, which only skip this disk number.
        if (last == STATUS_INVALID_DEVICE_REQUEST)
            return last;
        if (!NT_SUCCESS(last))
            continue;
        UNICODE_STRING other;
        RtlInitUnicodeString(&other, name);
        if (RtlEqualUnicodeString(&other, &diskPdo, 1)) {
            std::snprintf(diskName, sizeof diskName, "\\Device\\Harddisk%u", n);
            WideName text(diskName);
            ULONG offset = strings.place(text.text, text.string.Length / sizeof(WCHAR), sizeof(TelmuVolumeListHeader));
            if (!offset)
                return STATUS_BUFFER_TOO_SMALL;
            header.diskNameOffset = offset;
            found = true;
        }
    }
    // If the last probe succeeded but named another disk, last holds a success code, which must
    // not be returned; it becomes STATUS_NO_SUCH_DEVICE.
    if (!found)
        return NT_SUCCESS(last) ? STATUS_NO_SUCH_DEVICE : last;

    ULONG entries = 0;
    // Numbering starts at 1 because Partition0 stands for the whole disk. Missing numbers are
    // skipped, so with Partition1 and Partition3 present the list has two adjacent entries; other
    // link errors end the call.
    for (ULONG p = 1; p <= TELMU_VOLUME_LIST_MAX_ENTRIES; ++p) {
        char linkName[80];
        std::snprintf(linkName, sizeof linkName, "%s\\Partition%u", diskName, p);
        WideName link(linkName);
        WCHAR target[256];
        ULONG targetLength = 0;
        NTSTATUS status = readLink(link.string, target, sizeof target, &targetLength);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND)
            continue;
        if (!NT_SUCCESS(status))
            return status;
        // The limit already includes the entry being filled, so its strings cannot land where the
        // entry itself will be copied.
        ULONG entryEnd = sizeof(TelmuVolumeListHeader) + (entries + 1) * sizeof(TelmuVolumeEntry);
        if (entryEnd > length)
            return STATUS_BUFFER_TOO_SMALL;
        TelmuVolumeEntry entry{};
        entry.deviceNameOffset = strings.place(target, targetLength / sizeof(WCHAR), entryEnd);
        if (!entry.deviceNameOffset)
            return STATUS_BUFFER_TOO_SMALL;
        entry.deviceNameLength = static_cast<USHORT>(targetLength);

        // The volume's mount points: its unique name and its drive letter.
        UCHAR query[sizeof(MOUNTMGR_MOUNT_POINT) + 512] = {};
        MOUNTMGR_MOUNT_POINT point{};
        point.DeviceNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
        point.DeviceNameLength = static_cast<USHORT>(targetLength);
        std::memcpy(query, &point, sizeof point);
        std::memcpy(query + sizeof point, target, targetLength);
        alignas(8) UCHAR points[512] = {};
        IO_STATUS_BLOCK iosb{};
        status = telmu_lower_ioctl(dc->MountManager, IOCTL_MOUNTMGR_QUERY_POINTS, query, sizeof point + targetLength, points, sizeof points, nullptr, &iosb);
        // A mount manager failure is recorded in the entry and does not end the call; the volume
        // is still listed, with both name offsets at 0.
        entry.status = status;
        if (NT_SUCCESS(status)) {
            ULONG count;
            std::memcpy(&count, points + 4, 4);
            // The reported count is not enough by itself: a mount point is read only if its whole
            // structure fits in the 512-byte reply.
            for (ULONG i = 0; i < count && 8 + (i + 1) * sizeof(MOUNTMGR_MOUNT_POINT) <= sizeof points; ++i) {
                MOUNTMGR_MOUNT_POINT mount;
                std::memcpy(&mount, points + 8 + i * sizeof(MOUNTMGR_MOUNT_POINT), sizeof mount);
                ULONG offset = mount.SymbolicLinkNameOffset, bytes = mount.SymbolicLinkNameLength;
                // Checking the offset first keeps the subtraction from wrapping. Names under 28
                // bytes are passed over because the shortest accepted form, a drive letter, has
                // exactly that size.
                if (offset > sizeof points || bytes > sizeof points - offset || bytes < 28)
                    continue;
                WCHAR linkText[64] = {};
                // At most 126 bytes are copied, leaving a NUL. A longer link is cut here but
                // cannot match, since both tests below also compare the full byte count.
                std::memcpy(linkText, points + offset, std::min<ULONG>(bytes, sizeof linkText - sizeof(WCHAR)));
                if (isUniqueName(linkText, bytes)) {
                    // The first 4 characters are dropped: a 96-byte link of 48 characters is
                    // stored as 44 plus a NUL, starting at "Volume{".
                    entry.uniqueNameOffset = strings.place(linkText + 4, bytes / sizeof(WCHAR) - 4, entryEnd);
                    if (!entry.uniqueNameOffset)
                        return STATUS_BUFFER_TOO_SMALL;
                } else if (isDriveLetter(linkText, bytes)) {
                    // Only the letter and colon are kept, such as "C:", from behind the
                    // 12-character prefix.
                    entry.letterOffset = strings.place(linkText + 12, 2, entryEnd);
                    if (!entry.letterOffset)
                        return STATUS_BUFFER_TOO_SMALL;
                }
            }
        }
        std::memcpy(list + sizeof(TelmuVolumeListHeader) + entries * sizeof(TelmuVolumeEntry), &entry, sizeof entry);
        ++entries;
    }
    header.entries = entries;
    std::memcpy(list, &header, sizeof header);
    return STATUS_SUCCESS;
}

// Opens, locks and dismounts each listed volume, then performs the step chosen by code only if no
// volume failed. A failed volume does not change the return value: the caller must look at the
// status in each entry and the state written back to the header, which then stays at dismounting.
// The list must hold a complete header as built by telmu_find_volumes.
NTSTATUS telmu_dismount_volumes(const char*, TelmuDriverContext* dc, TelmuDeviceContext* control, TelmuHandleContext* hc, TelmuDeviceContext* filter, DEVICE_OBJECT* exchange, DEVICE_OBJECT* pdo, IRP* request, UCHAR* list, ULONG length, ULONG timeout, ULONG code)
{
    *hc->State = TELMU_STATE_DISMOUNTING;
    TelmuVolumeListHeader header;
    std::memcpy(&header, list, sizeof header);
    HANDLE handles[16] = {};
    bool failed = false;
    // The cap matches the size of the handles array, where slot i belongs to entry i.
    ULONG entries = std::min<ULONG>(header.entries, 16);
    for (ULONG i = 0; i < entries; ++i) {
        UCHAR* at = list + sizeof(TelmuVolumeListHeader) + i * sizeof(TelmuVolumeEntry);
        TelmuVolumeEntry entry;
        std::memcpy(&entry, at, sizeof entry);
        if (entry.deviceNameOffset == 0 || entry.deviceNameOffset + entry.deviceNameLength > length)
            continue;
        WCHAR name[256] = {};
        std::memcpy(name, list + entry.deviceNameOffset, std::min<ULONG>(entry.deviceNameLength, sizeof name - sizeof(WCHAR)));
        UNICODE_STRING volume;
        RtlInitUnicodeString(&volume, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &volume, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = ZwCreateFile(&handles[i], GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(status)) {
            if (hc->Filter && (telmu_context(hc->Filter)->BreakFlags & TELMU_BREAK_DATA)) {
                DbgPrint("Starting Dismount\n");
                DbgBreakPoint();
            }
            // Dismounting is tried only once the lock is held, so a volume with files in use fails
            // here and is reported in its entry. The handle stays open because closing it would
            // release the lock.
            status = ZwFsControlFile(handles[i], nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0);
            if (NT_SUCCESS(status))
                status = ZwFsControlFile(handles[i], nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0);
        } else {
            handles[i] = nullptr;
        }
        // A volume that denies access and has no unique name is counted as dismounted, so it does
        // not block the later step.
        if (status == STATUS_ACCESS_DENIED && entry.uniqueNameOffset == 0)
            status = STATUS_SUCCESS;
        entry.status = status;
        std::memcpy(at, &entry, sizeof entry);
        if (!NT_SUCCESS(status))
            failed = true;
    }
    NTSTATUS result = STATUS_SUCCESS;
    if (!failed) {
        *hc->State = TELMU_STATE_DISMOUNTED;
        if (code == IOCTL_TELMU_DISK_DEAUTH) {
            {
                // The lock covers the shared command buffer, the remote command and the state
                // change, and is released at the end of this block before the system is told to
                // look at the disk again.
                TelmuDiskLock lock(hc->DiskLock);
                UCHAR* command = hc->CommandBuffer;
                std::memset(command, 0, sizeof hc->CommandBuffer);
                command[0] = TELMU_CMD_CHIP;
                command[2] = TELMU_IDX_DEAUTHORISE;
                IO_STATUS_BLOCK iosb{};
                NTSTATUS status = telmu_remote_command(control, hc, exchange, pdo, request, command, 4, 4, timeout, &iosb);
                // The state moves on only if the command succeeded, at least 4 bytes came back and
                // the status byte is 0. Otherwise it stays dismounted, which the caller sees in
                // the header's state.
                if (NT_SUCCESS(status) && iosb.Information >= 4 && command[1] == 0)
                    *hc->State = TELMU_STATE_UNAUTH;
            }
            // The version is compared as major and minor in the upper bytes: 0x05010000 is 5.1,
            // Windows XP, the first to offer IOCTL_DISK_UPDATE_PROPERTIES. On 5.0 the bus is
            // enumerated again instead.
            if (dc->WindowsVersion < 0x05010000) {
                IoInvalidateDeviceRelations(pdo, BusRelations);
            } else {
                IO_STATUS_BLOCK iosb{};
                telmu_lower_ioctl(hc->Opened, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, nullptr, &iosb);
            }
        } else if (code == IOCTL_TELMU_DISK_UPLOAD && filter) {
            // Ownership is taken only from nobody: of two handles racing, one wins.
            if (InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&filter->Owner), hc->File, nullptr) != nullptr)
                result = STATUS_DEVICE_BUSY;
        }
    }
    writeU32(list + offsetof(TelmuVolumeListHeader, state), *hc->State);
    // Closing the handles releases the volume locks, so it comes after the de-authorisation or
    // ownership change; earlier, a file system could mount again in between.
    for (HANDLE handle : handles)
        if (handle)
            ZwClose(handle);
    return result;
}

// Checks the disk again after a power change. It forgets the state, queries the device through the
// driver's own path and, if a mounted disk has come back unauthenticated, runs a mount with Relock
// set so the system notices. The work item in parameter doubles as the remove lock tag.
void telmu_power_worker(DEVICE_OBJECT*, void* parameter)
{
    DEVICE_OBJECT* device = telmu_work_filter(parameter);
    TelmuDeviceContext* fc = telmu_context(device);
    TelmuDriverContext* dc = g_telmuDriver;
    bool held = NT_SUCCESS(IoAcquireRemoveLock(&fc->RemoveLock, parameter));
    if (held) {
        TelmuDiskLock lock(&fc->DiskLock);
        ULONG state = fc->PnpState;
        if (state == TELMU_PNP_STARTED || state == TELMU_PNP_STOP_PENDING || state == TELMU_PNP_REMOVE_PENDING) {
            IO_STATUS_BLOCK iosb{};
            if (fc->Transfer == TELMU_TRANSFER_R_V)
                telmu_knock("PWR", fc->Lower, TELMU_KNOCK_LAST, fc->TimeoutXFR, &iosb);
            TelmuDiskStateWord remembered = fc->State;
            // The old state is saved first, then set to unknown because telmu_disk_state only
            // fills in an unknown word. If the path cannot be opened, the state remains unknown.
            fc->State = TELMU_STATE_UNKNOWN;
            HANDLE handle = telmu_open_own_path(fc);
            if (handle) {
                UCHAR answer[32] = {};
                NTSTATUS status = ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, IOCTL_TELMU_DISK_STATE, nullptr, 0, answer, sizeof answer);
                if (NT_SUCCESS(status)) {
                    // Relock has to be set before the mount request, since telmu_disk_mount reads
                    // it to choose the final state. It is cleared only when that request succeeds.
                    fc->Relock = remembered == TELMU_STATE_MOUNTED && fc->State == TELMU_STATE_UNAUTH;
                    if (fc->Relock) {
                        if (NT_SUCCESS(ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, TELMU_DISK_MOUNT, nullptr, 0, nullptr, 0))) {
                            fc->Relock = 0;
                            InterlockedIncrement(&dc->RestartCount);
                        }
                    }
                } else if (status == STATUS_DEVICE_NOT_CONNECTED) {
                    IoInvalidateDeviceRelations(fc->Pdo, BusRelations);
                }
                ZwClose(handle);
            }
        }
    }
    if (held)
        IoReleaseRemoveLock(&fc->RemoveLock, parameter);
    // This runs even when the remove lock was not obtained, and comes last because parameter is
    // still needed as the tag for releasing the lock.
    telmu_release_work(parameter);
}

namespace {

// Lists the control codes allowed while the disk is unauthenticated; a code not named here is
// refused by telmu_filter_ioctl. That includes IOCTL_DISK_VERIFY, so no verify is split in that
// state.
bool passesUnauthenticated(ULONG code)
{
    switch (code) {
    case IOCTL_SCSI_GET_ADDRESS:
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
    case IOCTL_DISK_UPDATE_PROPERTIES:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return true;
    default:
        return false;
    }
}

// Continues after the first-sector verify: on success the original request goes down with its
// already shortened range, on failure it completes with that error and the rest is never sent. The
// remove lock taken in telmu_filter_ioctl is released here.
NTSTATUS splitVerifyComplete(DEVICE_OBJECT*, IRP* own, void* parameter)
{
    auto* split = static_cast<SplitVerify*>(parameter);
    NTSTATUS status = own->IoStatus.Status;
    IoFreeIrp(own);
    // Both pointers are taken out before the block is freed, as they are needed to the end of the
    // routine.
    IRP* original = split->Original;
    TelmuDeviceContext* fc = split->Filter;
    ExFreePoolWithTag(split, TELMU_TAG_SPLIT);
    if (NT_SUCCESS(status)) {
        IoSkipCurrentIrpStackLocation(original);
        IoCallDriver(fc->Lower, original);
    } else {
        original->IoStatus.Status = status;
        original->IoStatus.Information = 0;
        IoCompleteRequest(original, IO_NO_INCREMENT);
    }
    IoReleaseRemoveLock(&fc->RemoveLock, original);
    // The driver's own IRP was freed above, so the I/O manager must be told to stop processing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A verify of 3 or 259 sectors near the start of the disk is what the knocks and the verify-borne
// transfers look like: the disk sees it split, its first sector on its own.
NTSTATUS splitVerify(TelmuDeviceContext* fc, IRP* irp, VERIFY_INFORMATION* verify)
{
    auto* split = static_cast<SplitVerify*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SplitVerify), TELMU_TAG_SPLIT));
    IRP* own = split ? IoAllocateIrp(fc->Lower->StackSize, 0) : nullptr;
    if (!own) {
        if (split)
            ExFreePoolWithTag(split, TELMU_TAG_SPLIT);
        IoReleaseRemoveLock(&fc->RemoveLock, irp);
        return telmu_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    split->Original = irp;
    split->Filter = fc;
    // The start is copied before the original range is moved on by a sector; the other order would
    // skip the first sector.
    split->Verify.StartingOffset.QuadPart = verify->StartingOffset.QuadPart;
    split->Verify.Length = TELMU_SECTOR;
    verify->StartingOffset.QuadPart += TELMU_SECTOR;
    verify->Length -= TELMU_SECTOR;
    // The mark must precede the call below, because the completion routine may finish the original
    // request before IoCallDriver returns. It also obliges this routine to return STATUS_PENDING.
    IoMarkIrpPending(irp);
    own->AssociatedIrp.SystemBuffer = &split->Verify;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_DISK_VERIFY;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(VERIFY_INFORMATION);
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    // The three flags request the callback on success, error and cancel, so the IRP, the block and
    // the remove lock are released on each path.
    IoSetCompletionRoutine(own, splitVerifyComplete, split, 1, 1, 1);
    IoCallDriver(fc->Lower, own);
    return STATUS_PENDING;
}

} // namespace

// Refuses requests by ownership first, then by authentication state, then by the removable debug
// flag, so a non-owner gets STATUS_DEVICE_BUSY whatever the state. What remains is passed down,
// apart from the verifies that get split.
NTSTATUS telmu_filter_ioctl(DEVICE_OBJECT* device, IRP* irp)
{
    TelmuDeviceContext* fc = telmu_context(device);
    if (!NT_SUCCESS(IoAcquireRemoveLock(&fc->RemoveLock, irp)))
        return telmu_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status = STATUS_SUCCESS;
    // Owner is read once so both halves of the test see the same value even if ownership changes
    // meanwhile.
    FILE_OBJECT* owner = fc->Owner;
    if (owner && owner != location->FileObject)
        status = STATUS_DEVICE_BUSY;
    else if (fc->State == TELMU_STATE_UNAUTH && !passesUnauthenticated(code))
        status = STATUS_DECRYPTION_FAILED;
    else if ((code == IOCTL_DISK_GET_DRIVE_GEOMETRY || code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) && (fc->DebugFlags & TELMU_DEBUG_REMOVABLE))
        status = STATUS_ACCESS_DENIED;
    if (!NT_SUCCESS(status)) {
        IoReleaseRemoveLock(&fc->RemoveLock, irp);
        return telmu_complete(irp, status, 0);
    }
    if (code == IOCTL_DISK_VERIFY) {
        if (location->Parameters.DeviceIoControl.InputBufferLength < sizeof(VERIFY_INFORMATION)) {
            IoReleaseRemoveLock(&fc->RemoveLock, irp);
            return telmu_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        auto* verify = static_cast<VERIFY_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
        ULONG sectors = verify->Length / TELMU_SECTOR;
        auto start = static_cast<ULONGLONG>(verify->StartingOffset.QuadPart) / TELMU_SECTOR;
        // Both figures are rounded down to whole sectors, and the start must be 0 to 511. The
        // remove lock is not released on this return because splitVerify has taken it over.
        if ((sectors == 3 || sectors == 259) && start < 512)
            return splitVerify(fc, irp, verify);
    }
    status = telmu_pass_down(fc, irp);
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return status;
}

// With no owner, reads and writes go straight down. Once there is one, nothing reaches the disk by
// this route, not even from the owner: reads with locked pages succeed with zeros and the rest,
// writes included, get STATUS_DEVICE_BUSY.
NTSTATUS telmu_filter_read_write(DEVICE_OBJECT* device, IRP* irp)
{
    TelmuDeviceContext* fc = telmu_context(device);
    if (!NT_SUCCESS(IoAcquireRemoveLock(&fc->RemoveLock, irp)))
        return telmu_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    if (!fc->Owner) {
        status = telmu_pass_down(fc, irp);
    } else if (location->MajorFunction == IRP_MJ_READ && irp->MdlAddress && (irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED)) {
        // While the disk is owned, reads on behalf of the system see zeros.
        ULONG length = location->Parameters.Read.Length;
        std::memset(irp->MdlAddress->MappedSystemVa, 0, std::min(length, irp->MdlAddress->ByteCount));
        status = telmu_complete(irp, STATUS_SUCCESS, length);
    } else {
        status = telmu_complete(irp, STATUS_DEVICE_BUSY, 0);
    }
    IoReleaseRemoveLock(&fc->RemoveLock, irp);
    return status;
}
