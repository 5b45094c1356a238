// The machine's present interfaces and device opens for the service.
#include "service/MachineDevices.h"

#include "common/system/DebugLog.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceTree.h"
#include "platform/text/Utf8.h"

namespace {

// An empty result means either that nothing is present or that the set could not be read. Callers
// cannot tell these apart; only the log line, which carries CALLER, does.
std::vector<std::wstring> interfacePaths(const wchar_t* interfaceClass, const char* caller)
{
    std::vector<std::wstring> paths;
    nsh::device::DeviceInfoSet set = nsh::device::DeviceInfoSet::presentInterfaces(interfaceClass);
    if (!set.isValid()) {
        logMessage("%s: the machine's device interfaces cannot be read\n", caller);
        return paths;
    }
    // One item is reused for every index; push_back copies its path, so the next round cannot
    // change a stored one. The first index that interfaceAt refuses ends the list.
    nsh::device::DeviceInterface item;
    for (size_t i = 0; set.interfaceAt(i, item); ++i)
        paths.push_back(item.path);
    return paths;
}

} // namespace

std::vector<std::wstring> MachineDevicePresence::presentDiskInterfaces()
{
    return interfacePaths(nsh::device::kDiskInterfaceClass, "MachineDevicePresence::presentDiskInterfaces");
}

std::vector<std::wstring> MachineDevicePresence::presentHidInterfaces()
{
    return interfacePaths(nsh::device::hidInterfaceClass(), "MachineDevicePresence::presentHidInterfaces");
}

namespace {

constexpr uint32_t kShareAll = nsh::device::kFileShareRead | nsh::device::kFileShareWrite | nsh::device::kFileShareDelete;

void logCannotOpen(const std::string& path, uint32_t error)
{
    logMessage("MachineDeviceOpener::openDevice: %s cannot be opened, error %u\n", path.c_str(), error);
}

} // namespace

bool MachineOpenedDevice::control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                  uint32_t* returned, uint32_t* error)
{
    return request(false, code, in, inSize, out, outSize, returned, error);
}

bool MachineOpenedDevice::lastControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                      uint32_t* returned, uint32_t* error)
{
    return request(true, code, in, inSize, out, outSize, returned, error);
}

// Both control calls end here and differ only in LAST, which closes the handle along with the
// request, so no further request may follow it.
bool MachineOpenedDevice::request(bool last, uint32_t code, const void* in, uint32_t inSize, void* out,
                                  uint32_t outSize, uint32_t* returned, uint32_t* error)
{
    // Kept locally so that settle can log the code even when the caller passes a null ERROR.
    uint32_t failure = 0;
    bool ok = last ? m_handle.controlAndClose(code, in, inSize, out, outSize, returned, &failure)
                   : m_handle.control(code, in, inSize, out, outSize, returned, &failure);
    settle(ok, failure, error);
    return ok;
}

// A non-empty m_openingPath marks a device whose first request is still due. If that request fails
// with 5, the path and 5 are logged; if it succeeds and the second fails with 5, only the caller
// learns of it.
void MachineOpenedDevice::settle(bool ok, uint32_t failure, uint32_t* error)
{
    if (error != nullptr)
        *error = failure;
    if (m_openingPath.empty())
        return;
    // The open went with this first request, so its failure may be the open's.
    if (!ok)
        logMessage("MachineDeviceOpener::openDevice: %s did not open or refused its first request, error %u\n",
                   m_openingPath.c_str(), failure);
    // Cleared after success as well as failure, so that a later refusal is not reported as a
    // failed open.
    m_openingPath.clear();
}

std::unique_ptr<OpenedDevice> MachineDeviceOpener::openDevice(const std::string& path)
{
    uint32_t error = 0;
    nsh::device::DeviceHandle handle =
        nsh::device::DeviceHandle::open(nsh::text::fromUtf8Lenient(path), nsh::device::kMaximumAllowed, kShareAll, &error);
    if (!handle.isValid()) {
        logCannotOpen(path, error);
        return nullptr;
    }
    // No path is passed on, since the open has already succeeded here and settle then has nothing
    // to log.
    return std::make_unique<MachineOpenedDevice>(std::move(handle));
}

std::unique_ptr<OpenedDevice> MachineDeviceOpener::openDeviceForRequests(const std::string& path)
{
    uint32_t error = 0;
    nsh::device::DeviceHandle handle = nsh::device::DeviceHandle::openWithFirstRequest(
        nsh::text::fromUtf8Lenient(path), nsh::device::kMaximumAllowed, kShareAll, &error);
    // Catches only a failure known at once. A valid handle does not yet prove that the disk
    // opened, so callers must also check their first request.
    if (!handle.isValid()) {
        logCannotOpen(path, error);
        return nullptr;
    }
    return std::make_unique<MachineOpenedDevice>(std::move(handle), path);
}
