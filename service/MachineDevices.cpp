// The machine's present interfaces and device opens for the service.
#include "service/MachineDevices.h"

#include "common/system/DebugLog.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceTree.h"
#include "platform/text/Utf8.h"

namespace {

std::vector<std::wstring> interfacePaths(const wchar_t* interfaceClass, const char* caller)
{
    std::vector<std::wstring> paths;
    nsh::device::DeviceInfoSet set = nsh::device::DeviceInfoSet::presentInterfaces(interfaceClass);
    if (!set.isValid()) {
        logMessage("%s: the machine's device interfaces cannot be read\n", caller);
        return paths;
    }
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

bool MachineOpenedDevice::control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                  uint32_t* returned, uint32_t* error)
{
    return m_handle.control(code, in, inSize, out, outSize, returned, error);
}

std::unique_ptr<OpenedDevice> MachineDeviceOpener::openDevice(const std::string& path)
{
    using namespace nsh::device;
    uint32_t error = 0;
    DeviceHandle handle = DeviceHandle::open(nsh::text::fromUtf8Lenient(path), kMaximumAllowed,
                                             kFileShareRead | kFileShareWrite | kFileShareDelete, &error);
    if (!handle.isValid()) {
        logMessage("MachineDeviceOpener::openDevice: %s cannot be opened, error %u\n", path.c_str(), error);
        return nullptr;
    }
    return std::make_unique<MachineOpenedDevice>(std::move(handle));
}
