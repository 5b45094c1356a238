// The identification family: the drive's serial number, connection, product name and
// identifiers, its stored name, capacity and disk number, and its renaming. The five commands are
// answered here for every version; the versions say where the answers come from.
#pragma once

#include "service/FeatureInterfaces.h"
#include "service/Features.h"

#include <cstdint>
#include <string>

class IdentificationFeatures : public Features, public DeviceIdentity {
public:
    using Features::Features;
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;

    std::string serialNumber() const override = 0;
    virtual std::string interfaceName() = 0;
    virtual std::string productName() = 0;
    uint16_t productId() const override = 0;
    virtual uint16_t vendorId() = 0;
    virtual std::string deviceName() = 0;
    virtual bool setDeviceName(const std::string& name) = 0;
    virtual uint64_t deviceSize() = 0;
    virtual int32_t diskNumber() = 0;
};
