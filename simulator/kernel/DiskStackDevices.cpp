// The device objects of the disk stacks' drivers: each carries the kind of model it belongs to, and
// every request to it is dispatched to that model.
#include "simulator/kernel/DiskStackDevices.h"

#include <cstring>

namespace nsh::simulator::kernelhost {

void copyBytes(void* target, const void* source, size_t size)
{
    // memcpy requires valid pointers even for a size of zero, so a zero size must not reach it.
    if (size)
        std::memcpy(target, source, size);
}

namespace {

// Lives in the device extension, so a bare DEVICE_OBJECT is enough to find its model. The pointers
// own nothing: the stack and the drivers must outlive every request to the device.
struct Extension {
    Kind kind;
    EsataDiskStack* stack;
    DiskDrivers* drivers;
};

Extension* extensionOf(DEVICE_OBJECT* device) { return static_cast<Extension*>(device->DeviceExtension); }

// Only the mount manager's device uses the drivers pointer; the other three kinds go through the
// stack, which must then be set.
NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp)
{
    Extension* extension = extensionOf(device);
    switch (extension->kind) {
    case Kind::Port:
        return extension->stack->portRequest(irp);
    case Kind::Disk:
        return extension->stack->diskRequest(device, irp);
    case Kind::Volume:
        return extension->stack->volumeRequest(device, irp);
    case Kind::MountManager:
        return extension->drivers->mountManagerRequest(irp);
    }
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace

NTSTATUS complete(IRP* irp, NTSTATUS status, ULONG_PTR information)
{
    // The result is written before IoCompleteRequest, because the IRP may be freed by that call;
    // the return value therefore comes from the parameter.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void cancelRoutine(DEVICE_OBJECT* device, IRP* irp) { extensionOf(device)->stack->cancelPending(irp); }

DRIVER_OBJECT* makeDriver(nsh::kernel::Kernel& kernel, const char16_t* name)
{
    DRIVER_OBJECT* driver = kernel.createDriver(name, u"");
    for (auto& entry : driver->MajorFunction)
        entry = dispatch;
    return driver;
}

DEVICE_OBJECT* makeDevice(DRIVER_OBJECT* driver, const std::u16string& name, ULONG type, Kind kind, EsataDiskStack* stack, DiskDrivers* drivers)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name.c_str());
    DEVICE_OBJECT* device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(Extension), name.empty() ? nullptr : &text, type, 0, 0, &device)))
        return nullptr;
    *extensionOf(device) = {kind, stack, drivers};
    // Cleared only once the extension is filled: while the flag is set, Windows refuses to attach
    // another device on top.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

// Widens char by char, which is right for ASCII only; UTF-8 text would come out as separate wrong
// characters.
std::u16string asciiToU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

} // namespace nsh::simulator::kernelhost
