// The capabilities family, and its k7 version: the drive's capability flags and RAID layout.
#pragma once

#include "service/Features.h"
#include "service/comms/CommsCapableDevice.h"
#include "service/comms/NemroOperations.h"

#include <memory>

class RAIDModeFeatures : public Features {
public:
    using Features::Features;
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;
    virtual CapabilitiesRecord readCapabilities() = 0;
};

class RAIDModeFeaturesV1 : public RAIDModeFeatures {
public:
    RAIDModeFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner);
    RAIDModeFeaturesV1(DispatcherRoot& root, DeviceOperator& owner, std::unique_ptr<calsemi::CommsCapableDevice> device);
    // A record the drive did not fill (no device, a failed exchange) is all zeros, and logged.
    CapabilitiesRecord readCapabilities() override;

private:
    std::unique_ptr<calsemi::CommsCapableDevice> m_device;
};
