// The two small routines of the k7 features: the comms device of a disk's device path, and the
// disk's storage device number.
#pragma once

#include "service/comms/CommsCapableDevice.h"

#include <memory>
#include <string>

// The filter driver's client for the disk at DEVICE_PATH (UTF-8); null when memory runs out.
std::unique_ptr<calsemi::CommsCapableDevice> createCommsDevice(const std::string& devicePath);

// The disk's device number; -1 when the path cannot be opened or the query fails.
int diskNumberOfDevicePath(const std::string& devicePath);
