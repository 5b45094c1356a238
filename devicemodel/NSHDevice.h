// A windowed program's proxy of one drive of the service: a bus object named after the device id
// and "_client" that asks the drive's operator for its identity, name, size, disk number, features
// and events when it is made, keeps the answers, tells the view which answer came in, and reports
// itself to the device array controller once every answer its kind waits for has arrived.
#pragma once

#include "devicemodel/NSHEvent.h"
#include "devicemodel/NSHUser.h"
#include "common/bus/DispatcherObject.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DispatcherRoot;
class NSHDeviceArrayController;

class NSHDevice : public DispatcherObject {
public:
    NSHDevice(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller);
    ~NSHDevice() override;

    void performMessage(const DispatcherMessage& message) override;
    virtual bool isEcoManagementSupported() const { return false; }
    virtual bool isBuzzerSupported() const { return false; }
    // The readiness test: ready once every answer of the kind's list is in; the controller is told
    // on the first transition only.
    virtual void checkAllAnswersReceived();

    const std::string& getId() const { return m_deviceId; }
    // The device type text the service announced the drive with (the kind's row of the type table).
    const std::string& getDeviceType() const { return m_deviceType; }
    void setDeviceType(const std::string& deviceType) { m_deviceType = deviceType; }
    int32_t getProductId() const { return m_productId; }
    void setProductId(int32_t productId) { m_productId = productId; }
    std::string getSerialNumber() const { return m_serialNumber; }
    std::string getName() const { return m_name; }
    std::string getModel() const { return m_model; }
    std::string getInterfaceName() const { return m_interfaceName; }
    uint64_t getSize() const { return m_size; }
    int32_t getDiskNumber() const { return m_diskNumber; }
    bool hasFeature(const std::string& name) const;
    const std::vector<std::string>& getFeatures() const { return m_features; }
    int getEventCount() const { return static_cast<int>(m_events.size()); }
    NSHEvent* getEventAt(int index) const { return m_events[static_cast<size_t>(index)].get(); }
    bool isReady() const { return m_ready; }
    bool isEncryptionEnabled() const { return m_encryptionEnabled; }
    void setEncryptionEnabled(bool enabled) { m_encryptionEnabled = enabled; }
    bool isFormatting() const { return m_formatting; }
    void setFormatting(bool formatting) { m_formatting = formatting; }
    bool isLocked() const { return m_locked; }
    // A window that has had the drive unlocked (or locked) says so at once; the drive's next lock
    // answer, which follows the command's own, tells the same.
    void setLocked(bool locked) { m_locked = locked; }
    // The drive's users; none on kinds without user features.
    virtual int getUserCount() const { return 0; }

    void requestName();
    // What may have been lost on its way from the service: every first query not answered yet and
    // the name (its change notification may be what was lost); the kinds add their own.
    virtual void askAgain();
    // A new service process answered the registration: the drive may have changed while no service
    // watched it (replugged locked, renamed, its users changed), so every answer the kind waits for
    // is asked again and replaces the one kept. The events are the kind's own list and are kept.
    virtual void askAllAgain();
    void standbyImmediate();
    void notifyView(int code);
    // Asks the launcher again for the first event's action, with the encryption state.
    void refreshFirstEventAction(bool encrypted);

    // The model text as the proxy stores it: the long forms of the short enterprise model names.
    static std::string mapModelName(const std::string& reported);

protected:
    // Sends a request to the drive's object in the service root, with this proxy as reply-to.
    void sendRequest(const std::string& command, const std::vector<std::string>& arguments = {});
    // True when every answer the kind waits for has arrived.
    virtual bool allAnswersReceived() const = 0;
    // The state word new events ask the launcher with; nothing puts the question off until the
    // kind knows the drive's encryption state.
    virtual std::optional<std::string> stateForNewEvents() const { return std::string(kStateNotEncrypted); }
    // The events whose stored action was not asked for yet.
    void askPendingEventActions(const std::string& state);

    NSHDeviceArrayController* controller() const { return m_controller; }

    bool m_featuresAnswered = false;
    bool m_eventsAnswered = false;
    bool m_infoAnswered = false;
    bool m_nameAnswered = false;
    bool m_diskNumberAnswered = false;
    bool m_sizeAnswered = false;
    bool m_encryptionEnabled = false;
    bool m_locked = false;

private:
    std::string m_deviceId;
    std::string m_deviceType;
    int32_t m_productId = 0;
    std::string m_serialNumber;
    std::string m_name;
    std::string m_model;
    uint64_t m_size = 0;
    std::string m_interfaceName;
    int32_t m_diskNumber = 0;
    std::vector<std::string> m_features;
    std::vector<std::unique_ptr<NSHEvent>> m_events;
    NSHDeviceArrayController* m_controller;
    bool m_ready = false;
    bool m_formatting = false;
};
