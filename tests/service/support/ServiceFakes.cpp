// The service fakes.
#include "service/support/ServiceFakes.h"

#include "service/MessageVocabulary.h"
#include "service/TraceFile.h"

#include <stdexcept>

namespace fakes {

using namespace std::chrono_literals;

std::string FakeBus::registerObject(const std::string& name, BusObject& object)
{
    if (name.empty())
        return {};
    std::lock_guard lock(m_mutex);
    std::string unique = name;
    for (int n = 2; m_objects.count(unique) != 0; ++n)
        unique = name + "_" + std::to_string(n);
    m_objects[unique] = &object;
    return unique;
}

void FakeBus::unregisterObject(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_objects.erase(name);
}

void FakeBus::reply(const DispatcherMessage& request, const std::string& command,
                    const std::vector<std::string>& arguments)
{
    std::lock_guard lock(m_mutex);
    m_sent.push_back({Sent::Kind::Reply, command, arguments, request.replyToObject()});
    m_changed.notify_all();
}

void FakeBus::notifyAll(const std::string& command, const std::vector<std::string>& arguments)
{
    std::lock_guard lock(m_mutex);
    m_sent.push_back({Sent::Kind::Notify, command, arguments, ""});
    m_changed.notify_all();
}

void FakeBus::sendToService(const std::string& receiverObject, const std::string& replyToObject,
                            const std::string& command, const std::vector<std::string>& arguments)
{
    std::lock_guard lock(m_mutex);
    m_toService.emplace_back(receiverObject, replyToObject, arguments);
    m_sent.push_back({Sent::Kind::ToService, command, arguments, receiverObject});
    m_changed.notify_all();
}

void FakeBus::deliver(const std::string& object, const std::string& command, const std::vector<std::string>& arguments,
                      const std::string& replyTo)
{
    DispatcherMessage message(command, arguments, object, vocabulary::kServiceRootName, replyTo, "tester-root");
    BusObject* target = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(object);
        if (it != m_objects.end())
            target = it->second;
    }
    if (target != nullptr)
        target->performMessage(message);
    else if (command != vocabulary::kErrorNoSuchObject)
        reply(message, vocabulary::kErrorNoSuchObject, {command, object});
}

std::vector<Sent> FakeBus::sent()
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void FakeBus::clear()
{
    std::lock_guard lock(m_mutex);
    m_sent.clear();
}

bool FakeBus::waitFor(const std::function<bool(const Sent&)>& pred)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 30s, [&] {
        for (const Sent& s : m_sent)
            if (pred(s))
                return true;
        return false;
    });
}

bool FakeBus::has(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    return m_objects.count(name) != 0;
}

std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> FakeBus::toService()
{
    std::lock_guard lock(m_mutex);
    return m_toService;
}

bool FakeLauncher::getBlinkPreference()
{
    std::lock_guard lock(m_mutex);
    calls.push_back("GetBlinkPreference");
    return blink;
}

void FakeLauncher::execute(const std::string& actionId, const std::vector<std::string>& options)
{
    std::lock_guard lock(m_mutex);
    std::string call = "Execute " + actionId;
    for (const std::string& o : options)
        call += " " + o;
    calls.push_back(call);
}

void FakeLauncher::executeForEvent(const std::string& deviceId, const std::string& eventName, const std::string& state,
                                   const std::string& diskNumber)
{
    std::lock_guard lock(m_mutex);
    calls.push_back("ExecuteForEvent " + deviceId + " " + eventName + " " + state + " " + diskNumber);
}

ServiceLauncher::EcoStatus FakeLauncher::getEcoStatus(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    ecoKeys.push_back(key);
    return eco;
}

std::string FakeLauncher::getBuzzerStatus(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    buzzerKeys.push_back(key);
    return buzzer;
}

std::unique_ptr<OpenedDevice> FakeOpener::openDevice(const std::string&)
{
    if (!openable)
        return nullptr;
    return std::make_unique<OpenedDevice>();
}

bool ManualWaitClock::wait(std::chrono::milliseconds delay, StopSignal& stop)
{
    std::unique_lock lock(m_mutex);
    auto deadline = m_now + delay;
    ++m_waiters;
    m_changed.notify_all();
    // The stop signal has its own lock: poll it on a short real-time period, which only bounds how
    // soon a stop is seen, never how long the test's time takes.
    while (m_now < deadline && !stop.raised())
        m_changed.wait_for(lock, 5ms);
    --m_waiters;
    return !stop.raised() && m_now >= deadline;
}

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
    m_changed.notify_all();
}

bool FakeLoop::postThreadMessage(ThreadMessage message)
{
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_changed.notify_all();
    return true;
}

void FakeLoop::post(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
    m_changed.notify_all();
}

void FakeLoop::run(const std::function<bool(ThreadMessage&)>& handle, const std::function<void()>& beforeWait)
{
    for (;;) {
        beforeWait();
        std::unique_lock lock(m_mutex);
        ++m_waits;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_messages.empty() || !m_work.empty(); });
        while (!m_work.empty()) {
            auto work = std::move(m_work.front());
            m_work.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
        while (!m_messages.empty()) {
            ThreadMessage message = std::move(m_messages.front());
            m_messages.pop_front();
            lock.unlock();
            if (!handle(message))
                return;
            lock.lock();
        }
    }
}

size_t FakeLoop::waits() const
{
    std::lock_guard lock(m_mutex);
    return m_waits;
}

FakeFeature::FakeFeature(ServiceBus& bus, DeviceOperator& owner, std::string name, std::vector<std::string> commands,
                         std::vector<std::string> events)
    : Features(bus, owner), m_name(std::move(name)), m_commands(std::move(commands)), m_events(std::move(events))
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
        std::lock_guard wait(*gate);
    }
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
        addFeature(std::make_unique<FakeFeature>(context.bus, *this, name, commands,
                                                 name == vocabulary::kButtonFeatures ? drive.events
                                                                                     : std::vector<std::string>{}));
    setIdentification(&identity);
    if (drive.withInitThread)
        startInitThread();
}

FakeOperator::~FakeOperator()
{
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
    if (drive == nullptr || refuseBuild)
        return nullptr;
    ++built;
    return std::make_unique<FakeOperator>(*this, m_context, path, *drive);
}

} // namespace fakes
