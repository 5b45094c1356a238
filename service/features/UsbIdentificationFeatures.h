// The identification of the USB drives: V3 for the zephyr drives (the bridge library's id list
// and the disk's path), V5 for the Usb3Device drives (the path, the instance identifier and a
// product table), V6 for the combo drives (command sector group 40h).
#pragma once

#include "service/features/IdentificationFeatures.h"

class DeviceOpener;
class JMicronLibrary;

// What the USB versions share: the kept path, the cache of the identity, the disk's capacity and
// number read through the drive's own handle, and renaming by the volume label.
class UsbIdentificationFeatures : public IdentificationFeatures {
public:
    UsbIdentificationFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);

    std::string serialNumber() const override;
    std::string interfaceName() override;
    std::string productName() override;
    uint16_t productId() const override;
    uint16_t vendorId() override;
    bool setDeviceName(const std::string& name) override;
    // 0 and -1 when the disk cannot be opened or does not answer.
    uint64_t deviceSize() override;
    int32_t diskNumber() override;

protected:
    // Reads the identity into the cache; runs again from the getters while it has not succeeded,
    // unless a version marks it identified for good.
    virtual void identify() const = 0;
    void identifyOnce() const;

    DeviceOpener& m_opener;
    std::string m_devicePath;
    mutable bool m_identified = false;
    mutable std::string m_serialNumber;
    mutable std::string m_interfaceName;
    mutable std::string m_productName;
    mutable uint16_t m_productId = 0;
    mutable uint16_t m_vendorId = 0;
};

class IdentificationFeaturesV3 : public UsbIdentificationFeatures {
public:
    IdentificationFeaturesV3(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener, const JMicronLibrary& library);
    std::string interfaceName() override { return "USB"; }
    std::string deviceName() override { return "Nemro Lumen Desktop"; }

protected:
    void identify() const override;
    const JMicronLibrary& m_library;
};

class IdentificationFeaturesV5 : public UsbIdentificationFeatures {
public:
    IdentificationFeaturesV5(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);
    std::string interfaceName() override { return "USB"; }
    std::string deviceName() override;

protected:
    void identify() const override;
};

class IdentificationFeaturesV6 : public UsbIdentificationFeatures {
public:
    static constexpr size_t kNameLength = 16;

    IdentificationFeaturesV6(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);
    // Asks the drive each time: the stored name (bytes 30-45, up to the first zero byte) when
    // bit 7 of byte 29 says one is stored.
    std::string deviceName() override;
    // The first 16 bytes of NAME in bytes 16-31 of a group 40h sub-command 1 request; done when
    // the answer's byte 12 is 1.
    bool setDeviceName(const std::string& name) override;

protected:
    void identify() const override;
};
