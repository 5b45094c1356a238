// Fakes of what the service reaches outside itself: a bus that records what is sent and delivers
// in process, a launcher with settable answers, the machine's present interfaces, a device opener,
// a clock the test advances, and a main-thread queue.
#pragma once

#include "service/DeviceOperator.h"
#include "service/DeviceOperatorFactory.h"
#include "service/FeatureInterfaces.h"
#include "service/ServiceContext.h"
#include "service/ServiceMessageLoop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fakes {

struct Sent {
    enum class Kind { Reply, Notify, ToService } kind;
    std::string command;
    std::vector<std::string> arguments;
    std::string receiverObject; // the reply-to object of the request, or the service object
};

class FakeBus : public ServiceBus {
public:
    std::string registerObject(const std::string& name, BusObject& object) override;
    void unregisterObject(const std::string& name) override;
    void reply(const DispatcherMessage& request, const std::string& command,
               const std::vector<std::string>& arguments) override;
    void notifyAll(const std::string& command, const std::vector<std::string>& arguments) override;
    void sendToService(const std::string& receiverObject, const std::string& replyToObject, const std::string& command,
                       const std::vector<std::string>& arguments) override;

    // Delivers a message as the root would: to the object, or "Error_NoSuchObject".
    void deliver(const std::string& object, const std::string& command, const std::vector<std::string>& arguments,
                 const std::string& replyTo = "tester");
    std::vector<Sent> sent();
    void clear();
    // Waits (generous deadline) until a message satisfying PRED was sent.
    bool waitFor(const std::function<bool(const Sent&)>& pred);
    bool has(const std::string& name) const;

    // Messages sent to the service go here instead of being delivered at once (as they would
    // come back through the pipe on the main thread).
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> toService();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, BusObject*> m_objects;
    std::vector<Sent> m_sent;
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> m_toService;
};

class FakeLauncher : public ServiceLauncher {
public:
    bool blink = false;
    EcoStatus eco;
    std::string buzzer;
    std::vector<std::string> calls;
    std::vector<std::string> ecoKeys;
    std::vector<std::string> buzzerKeys;

    bool getBlinkPreference() override;
    void execute(const std::string& actionId, const std::vector<std::string>& options) override;
    void executeForEvent(const std::string& deviceId, const std::string& eventName, const std::string& state,
                         const std::string& diskNumber) override;
    EcoStatus getEcoStatus(const std::string& key) override;
    std::string getBuzzerStatus(const std::string& key) override;

private:
    std::mutex m_mutex;
};

class FakePresence : public DevicePresence {
public:
    std::vector<std::wstring> disks;
    std::vector<std::wstring> hids;
    std::vector<std::wstring> presentDiskInterfaces() override { return disks; }
    std::vector<std::wstring> presentHidInterfaces() override { return hids; }
};

class FakeOpener : public DeviceOpener {
public:
    bool openable = true;
    std::unique_ptr<OpenedDevice> openDevice(const std::string&) override;
};

// A clock whose time passes only when the test advances it.
class ManualWaitClock : public WaitClock {
public:
    bool wait(std::chrono::milliseconds delay, StopSignal& stop) override;
    void advance(std::chrono::milliseconds by);
    // Waits until COUNT waits are pending.
    bool waitForWaiters(size_t count);
    // Stop signals are polled: a raised signal ends a wait at the next check.
    void wake();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::milliseconds m_now{0};
    size_t m_waiters = 0;
};

// The main-thread queue: thread messages and, for the fake root, closures to run on the loop.
class FakeLoop : public ServiceMessageLoop {
public:
    bool postThreadMessage(ThreadMessage message) override;
    void post(std::function<void()> work);
    void run(const std::function<bool(ThreadMessage&)>& handle, const std::function<void()>& beforeWait) override;
    size_t waits() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ThreadMessage> m_messages;
    std::deque<std::function<void()>> m_work;
    size_t m_waits = 0;
};

// A feature of the tests: takes the commands it is given with their vocabulary counts, records
// each run, answers "1" and notifies on a lock.
class FakeFeature : public Features, public ButtonPolling, public EcoManagementControl, public BuzzerControl {
public:
    FakeFeature(ServiceBus& bus, DeviceOperator& owner, std::string name, std::vector<std::string> commands,
                std::vector<std::string> events = {});
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override { return m_name; }
    std::vector<std::string> supportedEvents() const override { return m_events; }

    void startPolling() override { ++polls; }
    void stopPolling() override { --polls; }
    bool isEcoManagementSupported(OpenedDevice&) override { return true; }
    Status readEcoStatus(OpenedDevice&) override { return {true, 10, true}; }
    bool applyEcoManagement(OpenedDevice&, const Status&, bool enabled, int minutes) override;
    bool isBuzzerSupported(OpenedDevice&) override { return true; }
    bool setBuzzer(OpenedDevice&, bool enabled) override;

    std::atomic<int> polls{0};
    std::vector<std::string> ran;
    std::vector<std::string> applied;
    // While set, performMessage waits until released (to show commands queue behind each other).
    std::mutex* gate = nullptr;
    bool failLock = false;
    bool throwOnRun = false;

private:
    std::string m_name;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_events;
};

class FakeIdentity : public DeviceIdentity {
public:
    uint16_t product = 0x1029;
    std::string serial = "SERIAL";
    uint16_t productId() const override { return product; }
    std::string serialNumber() const override { return serial; }
};

// What a fake factory builds for a path: the id and the features.
struct FakeDrive {
    std::string pathContains; // upper case
    std::string deviceId;
    std::vector<std::pair<std::string, std::vector<std::string>>> features; // name, commands
    std::vector<std::string> events;
    bool withInitThread = false;
};

class FakeOperator : public DeviceOperator {
public:
    FakeOperator(DeviceOperatorFactory& factory, ServiceContext& context, std::string path, const FakeDrive& drive);
    ~FakeOperator() override;
    FakeFeature* feature(size_t index);
    FakeIdentity identity;
};

class FakeFactory : public DeviceOperatorFactory {
public:
    FakeFactory(ServiceContext& context, std::string type, std::vector<FakeDrive> drives);
    bool canHandle(const std::string& path, TraceFile& trace) override;
    std::unique_ptr<DeviceOperator> newOperator(const std::string& path) override;
    std::string deviceType() const override { return m_type; }
    int built = 0;
    bool refuseBuild = false;

private:
    const FakeDrive* driveFor(const std::string& path) const;
    ServiceContext& m_context;
    std::string m_type;
    std::vector<FakeDrive> m_drives;
};

} // namespace fakes
