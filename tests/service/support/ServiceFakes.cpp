// The service fakes.
#include "service/support/ServiceFakes.h"

#include "common/system/LauncherClient.h"
#include "platform/window/EventLoop.h"
#include "common/bus/MessageVocabulary.h"
#include "service/TraceFile.h"

#include <stdexcept>
#include <unistd.h>

namespace fakes {

using namespace std::chrono_literals;

// Stands in for a client program, the launcher, the clock and the drives around the service.
// BusClient::deliver() dispatches a request on the service's root and names the client's root for
// the answer; a Recorder there appends what comes back to m_received, and sent() and clear() first
// flush with a sentinel message. FakeFactory matches a path to a FakeDrive and builds a
// FakeOperator with one FakeFeature per listed feature. BusClient holds no lock and relies on its
// messages arriving while the event loop runs, whereas FakeLauncher and ManualWaitClock guard
// their state with a mutex because other threads may call them.
class BusClient::Recorder : public DispatcherObject {
public:
    Recorder(BusClient& client, const std::string& name) : DispatcherObject(*client.m_root, name), m_client(client) {}
    void performMessage(const DispatcherMessage& message) override
    {
        if (message.command() == "Sentinel") {
            ++m_client.m_sentinels;
            return;
        }
        Sent::Kind kind = name() == kNotifiedObject ? Sent::Kind::Notify : Sent::Kind::Reply;
        m_client.m_received.push_back({kind, message.command(), message.arguments(), name()});
    }

private:
    BusClient& m_client;
};

BusClient::BusClient(DispatcherRoot& service)
    : m_service(service), m_root(std::make_unique<DispatcherRoot>(kRootName))
{
    // flush() addresses its sentinel to "tester", so this object has to exist even when a test
    // uses other reply names.
    recorder("tester");
    recorder(kNotifiedObject);
    m_service.addNotificationTarget(kNotifiedObject, kRootName, geteuid());
}

BusClient::~BusClient()
{
    m_service.removeNotificationTarget(kRootName, geteuid());
    // Recorders refer back to this client. m_received is declared after m_objects and would be
    // destroyed before them, so they are dropped here while everything they write to still exists.
    m_objects.clear();
}

// Finds the object by name or creates it. The returned reference stays valid when the vector
// grows, because the elements are held by pointer.
BusClient::Recorder& BusClient::recorder(const std::string& name)
{
    for (auto& object : m_objects)
        if (object->name() == name)
            return *object;
    m_objects.push_back(std::make_unique<Recorder>(*this, name));
    return *m_objects.back();
}

void BusClient::deliver(const std::string& object, const std::string& command,
                        const std::vector<std::string>& arguments, const std::string& replyTo)
{
    // The receiver is created before the dispatch, so that a reply sent at once already has an
    // object to arrive at.
    recorder(replyTo);
    m_service.dispatch(DispatcherMessage(command, arguments, object, m_service.name(), replyTo, kRootName), geteuid());
}

void BusClient::flush()
{
    // Everything the service sends to this root (replies, notifications) goes on its one
    // connection to it and arrives in order: once the sentinel is in, so is all sent before it.
    const size_t expected = ++m_flushes;
    m_service.send(DispatcherMessage("Sentinel", {}, "tester", kRootName, "", ""));
    runUntil([&] { return m_sentinels >= expected; });
}

std::vector<Sent> BusClient::sent()
{
    flush();
    return m_received;
}

void BusClient::clear()
{
    // Without the flush, messages already on their way would land in the list after it was
    // emptied.
    flush();
    m_received.clear();
}

bool BusClient::runUntil(const std::function<bool()>& condition)
{
    return nsh::window::EventLoop::current()->runUntil(condition, 30s);
}

// Scans the whole list each time, so a message received before the call satisfies it too; call
// clear() first to wait for a new one.
bool BusClient::waitFor(const std::function<bool(const Sent&)>& pred)
{
    return runUntil([&] {
        for (const Sent& s : m_received)
            if (pred(s))
                return true;
        return false;
    });
}

FakeLauncher::FakeLauncher()
{
    setLauncherRunner([this](const std::vector<std::string>& words, std::vector<std::string>& lines) {
        answer(words, lines);
    });
}

FakeLauncher::~FakeLauncher()
{
    // The runner captures this object and must not outlive it.
    setLauncherRunner({});
}

void FakeLauncher::answer(const std::vector<std::string>& words, std::vector<std::string>& lines)
{
    std::lock_guard lock(m_mutex);
    std::string call;
    for (const std::string& w : words)
        call += (call.empty() ? "" : " ") + w;
    // The call is recorded before it is examined, so commands without an answer are listed too.
    // The words {"GetEcoStatus", "K"} become "GetEcoStatus K".
    m_calls.push_back(call);
    m_callThreads.push_back(std::this_thread::get_id());
    const std::string& word = words.at(0);
    if (word == "GetBlinkPreference" && blink) {
        lines = {"*OK*"};
    } else if (word == "GetEcoStatus" && words.size() == 2) {
        // The key is kept even when no value is set, so a test can see that the question was
        // asked. If only one of status and time is set, the answer still has three lines, one of
        // them empty.
        m_ecoKeys.push_back(words[1]);
        if (!ecoStatus.empty() || !ecoTime.empty())
            lines = {"*OK*", ecoStatus, ecoTime};
    } else if (word == "GetBuzzerStatus" && words.size() == 2) {
        m_buzzerKeys.push_back(words[1]);
        if (!buzzer.empty())
            lines = {"*OK*", buzzer};
    }
}

std::vector<std::string> FakeLauncher::calls()
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::string> FakeLauncher::ecoKeys()
{
    std::lock_guard lock(m_mutex);
    return m_ecoKeys;
}

std::vector<std::string> FakeLauncher::buzzerKeys()
{
    std::lock_guard lock(m_mutex);
    return m_buzzerKeys;
}

std::vector<std::thread::id> FakeLauncher::callThreads()
{
    std::lock_guard lock(m_mutex);
    return m_callThreads;
}

std::unique_ptr<OpenedDevice> FakeOpener::openDevice(const std::string&)
{
    if (!openable)
        return nullptr;
    return std::make_unique<OpenedDevice>();
}

// Returns true only when the deadline was reached and no stop is raised; a stop seen together with
// the deadline gives false. With the clock at 1000 ms, a 500 ms delay ends at 1500: advancing by
// 499 keeps it waiting, 1 more releases it.
bool ManualWaitClock::wait(std::chrono::milliseconds delay, StopSignal& stop)
{
    std::unique_lock lock(m_mutex);
    auto deadline = m_now + delay;
    ++m_waiters;
    // Wakes waitForWaiters(), which shares this condition variable.
    m_changed.notify_all();
    // The stop signal has its own lock: poll it on a short real-time period, which only bounds how
    // soon a stop is seen, never how long the test's time takes.
    while (m_now < deadline && !stop.raised())
        m_changed.wait_for(lock, 5ms);
    // A wait is still counted between advance() and the moment its thread gets here.
    --m_waiters;
    return !stop.raised() && m_now >= deadline;
}

// Only waits already pending are moved closer to their deadline; one that starts later counts from
// the new time. Call waitForWaiters() first when the wait runs on another thread.
void ManualWaitClock::advance(std::chrono::milliseconds by)
{
    std::lock_guard lock(m_mutex);
    m_now += by;
    m_changed.notify_all();
}

bool ManualWaitClock::waitForWaiters(size_t count)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 30s, [&] { return m_waiters >= count; });
}

void ManualWaitClock::wake()
{
    // No state changes, so no lock is taken; a notification that comes between two checks costs at
    // most one 5 ms period.
    m_changed.notify_all();
}

FakeFeature::FakeFeature(DispatcherRoot& root, DeviceOperator& owner, std::string name, std::vector<std::string> commands,
                         std::vector<std::string> events)
    : Features(root, owner), m_name(std::move(name)), m_commands(std::move(commands)), m_events(std::move(events))
{
}

bool FakeFeature::handlesMessage(const DispatcherMessage& message) const
{
    for (const std::string& command : m_commands)
        if (message.command() == command)
            return vocabulary::takesArgumentCount(command, message.arguments().size());
    return false;
}

void FakeFeature::performMessage(const DispatcherMessage& message)
{
    if (gate != nullptr) {
        // Counted before blocking, so a test holding the gate can tell that a message has arrived.
        // The guard ends with this block, so the gate is not held during the run itself.
        ++atGate;
        std::lock_guard wait(*gate);
    }
    // Recorded before the possible throw, so a run that throws is listed although it sends no
    // answer here.
    ran.push_back(message.command());
    if (throwOnRun)
        throw std::runtime_error("invalid drive response");
    bool ok = !(message.command() == vocabulary::kLock && failLock);
    answer(message, {ok ? "1" : "0"});
    if (ok && message.command() == vocabulary::kLock)
        notifyChanged(vocabulary::kLockStatusChanged);
}

bool FakeFeature::applyEcoManagement(OpenedDevice&, const Status&, bool enabled, int minutes)
{
    // The flag prints as 1 or 0: enabled with 10 minutes gives "eco 1 10".
    applied.push_back("eco " + std::to_string(enabled) + " " + std::to_string(minutes));
    return true;
}

bool FakeFeature::setBuzzer(OpenedDevice&, bool enabled)
{
    applied.push_back("buzzer " + std::to_string(enabled));
    return true;
}

FakeOperator::FakeOperator(DeviceOperatorFactory& factory, ServiceContext& context, std::string path,
                           const FakeDrive& drive)
    : DeviceOperator(factory, context, std::move(path), drive.deviceId)
{
    for (const auto& [name, commands] : drive.features)
        addFeature(std::make_unique<FakeFeature>(context.root, *this, name, commands,
                                                 name == vocabulary::kButtonFeatures ? drive.events
                                                                                     : std::vector<std::string>{}));
    identity.product = drive.product;
    setIdentification(&identity);
    // Started last, when the features and the identification are in place.
    if (drive.withInitThread)
        startInitThread();
}

FakeOperator::~FakeOperator()
{
    // The threads must stop while identity still exists; it is destroyed before the base class
    // destructor runs.
    shutdownThreads();
}

FakeFeature* FakeOperator::feature(size_t index)
{
    return index < features().size() ? dynamic_cast<FakeFeature*>(features()[index].get()) : nullptr;
}

FakeFactory::FakeFactory(ServiceContext& context, std::string type, std::vector<FakeDrive> drives)
    : m_context(context), m_type(std::move(type)), m_drives(std::move(drives))
{
}

// The first entry whose text occurs in the path wins, so list order matters when several match.
// The search is case-sensitive, and the pointer refers into m_drives.
const FakeDrive* FakeFactory::driveFor(const std::string& path) const
{
    for (const FakeDrive& drive : m_drives)
        if (path.find(drive.pathContains) != std::string::npos)
            return &drive;
    return nullptr;
}

bool FakeFactory::canHandle(const std::string& path, TraceFile& trace)
{
    bool handles = driveFor(path) != nullptr;
    trace.line(m_type + (handles ? " accepts" : " refuses"));
    return handles;
}

std::unique_ptr<DeviceOperator> FakeFactory::newOperator(const std::string& path)
{
    const FakeDrive* drive = driveFor(path);
    // With refuseBuild set, canHandle() still accepts the path but no operator comes of it, and
    // built stays unchanged.
    if (drive == nullptr || refuseBuild)
        return nullptr;
    ++built;
    return std::make_unique<FakeOperator>(*this, m_context, path, *drive);
}

} // namespace fakes
