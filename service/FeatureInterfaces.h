// The operations of the capability families that a device operator drives itself: button polling,
// the start-up eco and buzzer set-up, and the drive's identity.
#pragma once

#include <cstdint>
#include <string>

class OpenedDevice;

class ButtonPolling {
public:
    virtual ~ButtonPolling() = default;
    // Both on the service's main thread, under the operator's feature lock.
    virtual void startPolling() = 0;
    virtual void stopPolling() = 0;
    // Any thread: true while the button cannot be read at all, since the drive's bridge, read by
    // its drive letter, has none; what a poll finds changes it.
    virtual bool lacksDriveLetter() const { return false; }
};

class EcoManagementControl {
public:
    virtual ~EcoManagementControl() = default;
    struct Status {
        bool enabled = false;
        int minutes = 0;
        bool valid = false;
    };
    virtual bool isEcoManagementSupported(OpenedDevice& device) = 0;
    virtual Status readEcoStatus(OpenedDevice& device) = 0;
    virtual bool applyEcoManagement(OpenedDevice& device, const Status& current, bool enabled, int minutes) = 0;
};

class BuzzerControl {
public:
    virtual ~BuzzerControl() = default;
    virtual bool isBuzzerSupported(OpenedDevice& device) = 0;
    virtual bool setBuzzer(OpenedDevice& device, bool enabled) = 0;
};

class DeviceIdentity {
public:
    virtual ~DeviceIdentity() = default;
    virtual uint16_t productId() const = 0;
    virtual std::string serialNumber() const = 0;
};
