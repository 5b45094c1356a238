// The identification of a k7 drive through the filter driver: identity on first use (retried
// until it succeeds), the stored 64-byte name, capacity from the driver, the disk number.
#pragma once

#include "service/comms/CommsCapableDevice.h"
#include "service/features/IdentificationFeatures.h"

#include <memory>
#include <mutex>

class IdentificationFeaturesV1 : public IdentificationFeatures {
public:
    IdentificationFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner);
    IdentificationFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner,
                             std::unique_ptr<calsemi::CommsCapableDevice> device);

    std::string serialNumber() const override;
    std::string interfaceName() override;
    std::string productName() override;
    uint16_t productId() const override;
    uint16_t vendorId() override;
    // An empty stored name is replaced by the product name, but only after a valid answer that
    // held an empty name, and only with a product name that is not empty.
    std::string deviceName() override;
    bool setDeviceName(const std::string& name) override;
    uint64_t deviceSize() override;
    int32_t diskNumber() override;

    // Longest stored name returned (the drive holds 64 bytes) and longest name written.
    static constexpr size_t kNameShown = 32;
    static constexpr size_t kNameWritten = 63;

private:
    // Asks the drive once more while the identity is unknown; an answer that is not valid (cut
    // short, a status) leaves it unknown rather than filled with zeros.
    void identify() const;

    std::string m_devicePath;
    std::unique_ptr<calsemi::CommsCapableDevice> m_device;
    mutable std::mutex m_identityLock;
    mutable bool m_identified = false;
    mutable std::string m_serialNumber;
    mutable std::string m_productName;
    mutable uint16_t m_productId = 0;
    mutable uint16_t m_vendorId = 0;
};
