// One present drive: its object on the bus (named by its device id), its features, and the thread
// on which every drive command runs.
#pragma once

#include "common/bus/DispatcherObject.h"
#include "common/system/NMThread.h"
#include "platform/ipc/RefusalRuns.h"
#include "platform/window/RunsTimer.h"
#include "service/Features.h"
#include "service/WaitClock.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class DeviceController;
class DeviceIdentity;
class DeviceOperatorFactory;
struct ServiceContext;

class DeviceOperator : public DispatcherObject, public NMThread {
public:
    // Registers under DEVICE_ID (made unique by the root) and starts the operator thread.
    DeviceOperator(DeviceOperatorFactory& factory, ServiceContext& context, std::string devicePath,
                   const std::string& deviceId);
    // Ends the start-up thread, stops the operator thread once the queued commands are done,
    // deletes the features and unregisters.
    ~DeviceOperator() override;

    // The name the root gave (the id, or the id with "_2", "_3" ... when another drive holds it);
    // empty when the id was refused.
    const std::string& deviceId() const { return m_deviceId; }
    const std::string& devicePath() const { return m_devicePath; }
    // The drive's USB product id in decimal; "0" before the identification is known.
    std::string productIdText() const;
    const std::string& deviceType() const { return m_deviceType; }

    // The service's own messages (the button polls) are queued for the operator thread ahead of
    // every caller's request.
    void performMessage(const DispatcherMessage& message) override;
    // A request of SENDER: a drive command waits in the sender's own bounded queue and the callers
    // are served in turn; past the bound it is dropped, counted in a run of the sender's uid, and
    // answered at once as not done where its answer has such a value.
    void receiveMessage(const DispatcherMessage& message, uid_t sender) override;
    virtual void executeEventAction(const std::string& eventName);
    virtual void performMessageInThread(const DispatcherMessage& message);

    void enableButton();
    void disableButton();
    bool buttonEnabled() const { return m_buttonEnabled; }

    // Per-user settings through the launcher, each read one launcher run; a missing or malformed
    // value gives the default (eco on, 5 minutes, buzzer on).
    struct EcoSettings {
        bool enabled = true;
        int minutes = 5;
    };
    EcoSettings readEcoSettings(const std::string& key);
    bool readBuzzerEnabled(const std::string& key);

    void setController(DeviceController* controller) { m_controller = controller; }
    std::mutex& featureLock() { return m_featureLock; }
    const std::vector<std::unique_ptr<Features>>& features() const { return m_features; }

    static constexpr std::chrono::milliseconds kInitDelay{60000};

protected:
    void run() override;
    void addFeature(std::unique_ptr<Features> feature);
    void setIdentification(DeviceIdentity* identification) { m_identification = identification; }
    // Sends the drive "Command_InitEcoManagement" and "Command_InitBuzzer" through the service's
    // pipe kInitDelay after now, unless the operator is deleted first. Once per operator.
    void startInitThread();
    // Stops and joins the threads; kinds that override the thread's calls run it in their own
    // destructors, before their parts go.
    void shutdownThreads();

    ServiceContext& m_context;

private:
    void initEcoManagement();
    void initBuzzer();
    // On the start-up thread: reads the stored settings the two start-up commands apply, so that
    // their launcher runs never hold up the main thread (the bus and every drive's button polls).
    void prepareStoredSettings();
    std::string serialNumberKey() const;
    // Main thread: the answer's values for the button switch, ["yes"] or ["no"], and
    // ["yes", "NoDriveLetter"] while the switched-on button cannot work.
    std::vector<std::string> buttonStateValues() const;
    void answer(const DispatcherMessage& request, const std::vector<std::string>& values);
    // Main thread: the commands the drive's thread carries out go to it; the others are answered
    // here. SENDER is none for the service's own messages.
    void route(const DispatcherMessage& message, std::optional<uid_t> sender);

    DeviceIdentity* m_identification = nullptr;
    DeviceOperatorFactory& m_factory;
    std::string m_deviceType;
    bool m_buttonEnabled = false;
    std::vector<std::unique_ptr<Features>> m_features;
    std::string m_devicePath;
    std::string m_deviceId;
    DeviceController* m_controller = nullptr;
    std::mutex m_featureLock;

    StopSignal m_stopInit;
    // What prepareStoredSettings read, taken by the first start-up command of each kind; without
    // it (the command came from elsewhere) the command reads the launcher itself.
    std::mutex m_preparedLock;
    std::optional<EcoSettings> m_preparedEco;
    std::optional<bool> m_preparedBuzzer;
    std::thread m_initThread;
    bool m_threadsShutDown = false;
    // Requests dropped because their caller's queue to this drive was full, per uid in runs,
    // ended by a timer of the main loop.
    nsh::ipc::RefusalRuns m_dropped;
    nsh::window::RunsTimer m_droppedTimer{{&m_dropped}};
};
