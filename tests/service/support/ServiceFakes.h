// Fakes of what the service reaches outside itself: a program's side of the bus on a real root, a
// launcher with settable answers, the machine's present interfaces, a device opener, a clock the
// test advances, and drives of the tests' own kinds.
#pragma once

#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "service/DeviceOperator.h"
#include "service/DeviceOperatorFactory.h"
#include "service/FeatureInterfaces.h"
#include "service/ServiceContext.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct Sent {
    enum class Kind { Reply, Notify } kind;
    std::string command;
    std::vector<std::string> arguments;
    std::string receiverObject; // the client object that received it
};

// A windowed program's side of the bus, in the test's process: a real root with a reply-to object
// ("tester", or any other name a request gives) and a notification object ("notified") registered
// with the service's root. Both roots deliver on the test's thread while it waits here.
class BusClient {
public:
    static constexpr const char* kRootName = "NemroStorageHub:4242";
    static constexpr const char* kNotifiedObject = "notified";

    explicit BusClient(DispatcherRoot& service);
    ~BusClient();

    // Delivers a request to the service's root as its pipe thread would hand it over.
    void deliver(const std::string& object, const std::string& command, const std::vector<std::string>& arguments,
                 const std::string& replyTo = "tester");
    // Everything received so far, after what the service's main thread sent before this call.
    std::vector<Sent> sent();
    void clear();
    // Runs the loop (generous deadline) until something satisfying PRED was received.
    bool waitFor(const std::function<bool(const Sent&)>& pred);
    // Runs the loop until CONDITION holds.
    bool runUntil(const std::function<bool()>& condition);

private:
    class Recorder;
    Recorder& recorder(const std::string& name);
    void flush();

    DispatcherRoot& m_service;
    std::unique_ptr<DispatcherRoot> m_root;
    std::vector<std::unique_ptr<Recorder>> m_objects;
    std::vector<Sent> m_received;
    size_t m_sentinels = 0;
    size_t m_flushes = 0;
};

// Answers the launcher client's commands in the test's process, as the console launcher would.
class FakeLauncher {
public:
    FakeLauncher();
    ~FakeLauncher();

    bool blink = false;
    // The status and time "GetEcoStatus" gives; both empty: the launcher gives no value.
    std::string ecoStatus, ecoTime;
    // The value "GetBuzzerStatus" gives; empty: none.
    std::string buzzer;

    std::vector<std::string> calls();
    std::vector<std::string> ecoKeys();
    std::vector<std::string> buzzerKeys();
    // The thread of each call, in call order.
    std::vector<std::thread::id> callThreads();

private:
    void answer(const std::vector<std::string>& words, std::vector<std::string>& lines);
    std::mutex m_mutex;
    std::vector<std::string> m_calls, m_ecoKeys, m_buzzerKeys;
    std::vector<std::thread::id> m_callThreads;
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

// A feature of the tests: takes the commands it is given with their vocabulary counts, records
// each run, answers "1" and notifies on a lock.
class FakeFeature : public Features, public ButtonPolling, public EcoManagementControl, public BuzzerControl {
public:
    FakeFeature(DispatcherRoot& root, DeviceOperator& owner, std::string name, std::vector<std::string> commands,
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
    // How many messages have come to the gate (the one the drive's thread waits with included).
    std::atomic<int> atGate{0};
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
    uint16_t product = 0x1029;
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
