// The interface by which the device model tells a program's user interface about drives, and the
// selected drive that every panel and dialog works on.
#pragma once

#include <string>

class NSHDevice;

// The codes by which a proxy says which answer arrived.
enum DeviceNotification {
    kNotificationLockStatus = 1,
    kNotificationUserDetails = 2,
    kNotificationName = 3,
    kNotificationDeviceInfo = 4,
    kNotificationEvents = 5,
    kNotificationDiskNumber = 6,
    kNotificationSize = 7,
};

// The right-hand panels by number; each tool's id is its panel's number.
enum PanelNumber {
    kPanelInfo = 10,
    kPanelShortcut = 11,
    kPanelEncryption = 12,
    kPanelEco = 13,
    kPanelPreferences = 14,
};

class NSHMainViewController {
public:
    NSHMainViewController() = default;
    virtual ~NSHMainViewController() { m_selectedDevice = nullptr; }

    NSHDevice* getSelectedDevice() const { return m_selectedDevice; }
    void setSelectedDevice(NSHDevice* device) { m_selectedDevice = device; }

    // A proxy became ready for the first time.
    virtual void addDevice(NSHDevice* device) = 0;
    // A drive went away; the proxy is alive during the call and freed right after it.
    virtual void removeDevice(NSHDevice* device) = 0;
    virtual void removeAllDevices() = 0;
    virtual void deviceChanged(NSHDevice* device) = 0;
    // A proxy received an answer (a DeviceNotification code).
    virtual void deviceNotification(int code) = 0;
    virtual void renameDevice(const std::string& deviceId, const std::string& name) = 0;
    // The button of the drive came to work or stopped working while switched on: its state is to
    // be asked again where it is shown.
    virtual void buttonStateChanged(const std::string& /*deviceId*/) {}
    // The program registered with a new service process (the service was restarted): what the
    // one before was asked for on the user's behalf is lost.
    virtual void registeredAgain() {}
    // The service's process went away (its pipe went, or a new one stands in its place): what it
    // was asked and has not answered will not be answered. Told once per loss, before the
    // registration with the next process.
    virtual void serviceLost() {}

private:
    NSHDevice* m_selectedDevice = nullptr;
};
