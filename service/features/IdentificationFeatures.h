// A drive's identity for the windowed programs and the service: serial number, connection,
// product name and identifiers, the stored name, capacity and disk number, and renaming.
#pragma once

#include "service/FeatureInterfaces.h"
#include "service/Features.h"

#include <cstdint>
#include <string>

class IdentificationFeatures : public Features, public DeviceIdentity {
public:
    using Features::Features;

    // "Command_GetDeviceInfo", "Command_GetDeviceName", "Command_SetDeviceName" [name] (after a
    // "1", "Notification_DeviceNameChanged"), "Command_GetDeviceSize", "Command_GetDiskNumber".
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;

    std::string serialNumber() const override = 0;
    virtual std::string interfaceName() const = 0;
    virtual std::string productName() const = 0;
    uint16_t productId() const override = 0;
    virtual uint16_t vendorId() const = 0;
    virtual std::string deviceName() = 0;
    virtual bool setDeviceName(const std::string& name) = 0;
    virtual uint64_t deviceSize() = 0;
    virtual int32_t diskNumber() = 0;
};
