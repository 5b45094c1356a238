// The drivers below the filter, one of each per kernel, and the mount manager's model: the unique
// name and drive letter of each volume, answered to IOCTL_MOUNTMGR_QUERY_POINTS.
#include "simulator/kernel/DiskStackDevices.h"

#include <algorithm>

namespace nsh::simulator::kernelhost {

// Sets up the driver objects below the filter and answers mount-point queries from a table of
// volumes keyed by device name. setMountPoints and dropMountPoints edit the table under m_lock;
// mountManagerRequest copies one entry out under the same lock, builds the whole reply from the
// copy and completes the IRP. The mount manager's device needs its driver, so it is made last; it
// is handed this object, and the destructor deletes it.
DiskDrivers::DiskDrivers(nsh::kernel::Kernel& kernel) : m_kernel(kernel)
{
    m_port = makeDriver(kernel, u"\\Driver\\msahci");
    m_disk = makeDriver(kernel, u"\\Driver\\Disk");
    m_volume = makeDriver(kernel, u"\\Driver\\volmgr");
    m_mountManager = makeDriver(kernel, u"\\Driver\\MountMgr");
    m_mountManagerDevice = makeDevice(m_mountManager, u"\\Device\\MountPointManager", FILE_DEVICE_UNKNOWN, Kind::MountManager, nullptr, this);
}

DiskDrivers::~DiskDrivers()
{
    if (m_mountManagerDevice)
        IoDeleteDevice(m_mountManagerDevice);
}

void DiskDrivers::setMountPoints(const MountPoints& points)
{
    // Dropping first keeps one entry per device name, so a second call replaces the first. It
    // takes m_lock itself and so has to run before the guard below.
    dropMountPoints(points.deviceName);
    std::lock_guard guard(m_lock);
    m_points.push_back(points);
}

void DiskDrivers::dropMountPoints(const std::u16string& deviceName)
{
    std::lock_guard guard(m_lock);
    m_points.erase(std::remove_if(m_points.begin(), m_points.end(), [&](const MountPoints& p) { return p.deviceName == deviceName; }), m_points.end());
}

NTSTATUS DiskDrivers::mountManagerRequest(IRP* irp)
{
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    // Opens and closes succeed without keeping any state; queries are the one request with an
    // effect.
    if (location->MajorFunction == IRP_MJ_CREATE || location->MajorFunction == IRP_MJ_CLEANUP || location->MajorFunction == IRP_MJ_CLOSE)
        return complete(irp, STATUS_SUCCESS);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL || location->Parameters.DeviceIoControl.IoControlCode != IOCTL_MOUNTMGR_QUERY_POINTS)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    MOUNTMGR_MOUNT_POINT query{};
    if (in < sizeof query)
        return complete(irp, STATUS_INVALID_PARAMETER);
    copyBytes(&query, buffer, sizeof query);
    // Comparing with the room left avoids a sum that could wrap. With 60 bytes in and the name at
    // 40, a length of 24 is over the 20 left and is refused.
    if (query.DeviceNameOffset > in || query.DeviceNameLength > in - query.DeviceNameOffset)
        return complete(irp, STATUS_INVALID_PARAMETER);
    // The length is in bytes, the string in 16-bit units. The name has to be taken now, because
    // the answer goes into this same buffer.
    std::u16string name(query.DeviceNameLength / 2, u'\0');
    copyBytes(name.data(), buffer + query.DeviceNameOffset, name.size() * 2);
    MountPoints found;
    {
        std::lock_guard guard(m_lock);
        auto it = std::find_if(m_points.begin(), m_points.end(), [&](const MountPoints& p) { return p.deviceName == name; });
        if (it == m_points.end())
            return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        found = *it;
    }
    // Called on the copy after m_lock is released, so whatever it locks is never waited for under
    // m_lock. Its result replaces the stored letter, and 0 leaves the letter link out.
    if (found.letterNow)
        found.letter = found.letterNow();
    std::vector<std::u16string> links;
    if (!found.guid.empty())
        links.push_back(u"\\??\\Volume" + asciiToU16(found.guid));
    if (found.letter)
        links.push_back(u"\\DosDevices\\" + std::u16string(1, static_cast<char16_t>(found.letter)) + u":");
    // Layout: total size and count (4 bytes each), the entries, then the texts without
    // terminators. A lone \DosDevices\E: link is 14 characters, so 8 + 24 + 28 = 60 bytes with its
    // text at offset 32.
    size_t size = 8 + links.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    for (const auto& text : links)
        size += text.size() * 2;
    std::vector<uint8_t> answer(size, 0);
    auto count = static_cast<uint32_t>(links.size());
    auto total = static_cast<uint32_t>(size);
    copyBytes(answer.data(), &total, 4);
    copyBytes(answer.data() + 4, &count, 4);
    size_t cursor = 8 + links.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    for (size_t i = 0; i < links.size(); ++i) {
        // Offsets count from the start of the answer. The unique id and device name fields stay
        // zero.
        MOUNTMGR_MOUNT_POINT point{};
        point.SymbolicLinkNameOffset = static_cast<ULONG>(cursor);
        point.SymbolicLinkNameLength = static_cast<USHORT>(links[i].size() * 2);
        copyBytes(answer.data() + 8 + i * sizeof point, &point, sizeof point);
        copyBytes(answer.data() + cursor, links[i].data(), links[i].size() * 2);
        cursor += links[i].size() * 2;
    }
    // The total alone tells the caller how large a buffer to retry with.
    if (out < answer.size()) {
        if (out >= 4)
            copyBytes(buffer, &total, 4);
        return complete(irp, STATUS_BUFFER_OVERFLOW, std::min<ULONG>(out, 4));
    }
    copyBytes(buffer, answer.data(), answer.size());
    return complete(irp, STATUS_SUCCESS, answer.size());
}

} // namespace nsh::simulator::kernelhost
