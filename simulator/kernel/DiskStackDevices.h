// What the device models of an eSATA disk's stack share: the kind of device behind each device
// object, the creation of drivers and devices whose requests reach their model, and the completion
// of a request. Private to simulator/kernel.
#pragma once

#include "simulator/kernel/EsataDiskStack.h"

#include <string>

namespace nsh::simulator::kernelhost {

enum class Kind { Port, Disk, Volume, MountManager };

// Copies that may be empty (an empty answer has no data pointer).
void copyBytes(void* target, const void* source, size_t size);

NTSTATUS complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0);

// The port's cancel routine for the requests it holds.
void cancelRoutine(DEVICE_OBJECT* device, IRP* irp);

// A driver whose every dispatch entry sends the request to the model of the device it reached.
DRIVER_OBJECT* makeDriver(nsh::kernel::Kernel& kernel, const char16_t* name);
DEVICE_OBJECT* makeDevice(DRIVER_OBJECT* driver, const std::u16string& name, ULONG type, Kind kind, EsataDiskStack* stack, DiskDrivers* drivers);

std::u16string asciiToU16(const std::string& text);

} // namespace nsh::simulator::kernelhost
