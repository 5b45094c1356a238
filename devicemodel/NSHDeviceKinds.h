// The proxy kinds, one per device type the service reports: each adds its own queries, the members
// holding their answers and its readiness list.
#pragma once

#include "devicemodel/NSHDevice.h"

#include <optional>
#include <vector>

// Drives with hardware encryption, users and locking.
class NSHK7Enterprise : public NSHDevice {
public:
    NSHK7Enterprise(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller);
    ~NSHK7Enterprise() override;

    void performMessage(const DispatcherMessage& message) override;

    void requestUsers();
    void requestLockStatus();
    // The users and the lock status too: their change notifications may be what was lost.
    void askAgain() override;
    void askAllAgain() override;
    int getUserCount() const override { return static_cast<int>(m_users.size()); }
    // Copies: a later user list answer replaces the proxy's users, never what a caller holds.
    std::optional<NSHUser> getUserAt(uint32_t index) const;
    std::vector<NSHUser> getUsers() const { return m_users; }
    int getAdminCount() const;
    bool usersAnswered() const { return m_usersAnswered; }

protected:
    bool allAnswersReceived() const override;
    // The events' stored actions are asked for with the state the users answer gives.
    std::optional<std::string> stateForNewEvents() const override;

private:
    bool m_usersAnswered = false;
    bool m_lockStatusAnswered = false;
    std::vector<NSHUser> m_users;
};

// The eco-management answer shared by the USB kinds and the zephyr kind.
class NSHEcoDevice : public NSHDevice {
public:
    NSHEcoDevice(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller);
    void performMessage(const DispatcherMessage& message) override;
    bool isEcoManagementSupported() const override { return m_ecoSupported; }
    void askAgain() override;
    void askAllAgain() override;

protected:
    bool m_ecoAnswered = false;
    bool m_ecoSupported = false;
};

class NSHZephyrMeld : public NSHEcoDevice {
public:
    NSHZephyrMeld(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller);

protected:
    bool allAnswersReceived() const override;
};

class NSHUsb3Device : public NSHEcoDevice {
public:
    NSHUsb3Device(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller);

protected:
    bool allAnswersReceived() const override;
};

class NSHUsb3ComboDevice : public NSHEcoDevice {
public:
    NSHUsb3ComboDevice(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller);

protected:
    bool allAnswersReceived() const override;
};

class NSHUsb3ComboDeviceWithButton : public NSHEcoDevice {
public:
    NSHUsb3ComboDeviceWithButton(const std::string& deviceId, DispatcherRoot& root,
                                 NSHDeviceArrayController* controller);
    void performMessage(const DispatcherMessage& message) override;
    bool isBuzzerSupported() const override { return m_buzzerSupported; }
    void askAgain() override;
    void askAllAgain() override;

protected:
    bool allAnswersReceived() const override;

private:
    bool m_buzzerAnswered = false;
    bool m_buzzerSupported = false;
};

// The name the panels use for the USB 3.0 combination drive with a button.
using NSHUsb3DeviceWithButton = NSHUsb3ComboDeviceWithButton;
