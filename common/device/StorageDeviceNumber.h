// The identity that ties a disk, its volumes and their drive letters together: device type,
// device number and partition number, as the storage device-number request reports them.
#pragma once

#include <cstdint>

struct StorageDeviceNumber {
    static constexpr uint32_t kInvalidField = 0xFFFFFFFF;

    uint32_t deviceType = kInvalidField;
    uint32_t deviceNumber = kInvalidField;
    uint32_t partitionNumber = kInvalidField;

    static StorageDeviceNumber invalid() { return StorageDeviceNumber{}; }

    // Valid when none of the fields is 0xFFFFFFFF.
    bool isValid() const
    {
        return deviceType != kInvalidField && deviceNumber != kInvalidField && partitionNumber != kInvalidField;
    }

    // False when this number is not valid; otherwise true when all three fields are equal.
    bool equals(const StorageDeviceNumber& other) const
    {
        return isValid() && deviceType == other.deviceType && deviceNumber == other.deviceNumber
            && partitionNumber == other.partitionNumber;
    }
};
