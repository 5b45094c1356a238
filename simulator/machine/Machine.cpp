// The machine's front: construction and start, the session, the buttons, the fault hooks, the
// device properties, status, the delivery of events after the locks, and what layers ask of the
// machine (LayerHost).
#include "simulator/machine/MachineInternals.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DiskAdministration.h"
#include "platform/paths/RuntimePaths.h"

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace nsh::simulator {

using nlohmann::json;
using namespace nsh::device;

// While this thread's count is above zero, afterUnlock returns without delivering, and the queued
// events, starts and removals stay in the pending lists.
thread_local int t_ioLocksHeld = 0;
// Above zero, this also holds delivery back on the thread, but afterUnlock then sets
// m_deliveryWanted, so that a thread delivering at that moment can take the work.
thread_local int t_requestsCarried = 0;

ControlReply failedReply(uint32_t error)
{
    ControlReply reply;
    reply.error = error;
    return reply;
}

ControlReply doneReply(std::vector<uint8_t> out)
{
    ControlReply reply;
    reply.ok = true;
    reply.out = std::move(out);
    return reply;
}

// REST is what remains of the opened name after the device's own. By default a device has nothing
// below it, so an empty rest opens and "\file" is answered with file not found. The caller is not
// looked at here.
uint32_t DeviceLayer::create(const std::wstring& rest, const Caller&)
{
    return rest.empty() ? kErrorSuccess : kErrorFileNotFound;
}

// The lowest layer has nothing beneath it, so a request that falls through the whole stack ends as
// an invalid function instead of a null dereference.
ControlReply DeviceLayer::callLower(IoRequest& request)
{
    if (!m_lower)
        return failedReply(kErrorInvalidFunction);
    return m_lower->dispatch(request);
}

// m_properties is built from the member m_stateDirectory, not from the moved-from parameter. That
// works because the class declares m_stateDirectory first; keep that order. No drive is attached
// here: start does that.
Machine::Machine(MachineDescription description, fs::path stateDirectory, Clock clock)
    : m_description(std::move(description)),
      m_stateDirectory(std::move(stateDirectory)),
      m_clock(std::move(clock)),
      m_properties(m_stateDirectory / "devices.json")
{
    // press and driveStatus call the clock without testing it, so it must not stay empty.
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
    // A fault's delay ends early when the faults are cleared, so a test never waits it out.
    m_sleeper = [this](std::chrono::milliseconds ms) {
        // The wait gives m_mutex up while it sleeps, so clearFaults can take it. The sleeper locks
        // the mutex itself and must therefore be called without it, as waitFault does.
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count as the wait begins: if it is 4 here, the wait ends early once clearFaults has
        // made it 5. A spurious wake-up finds 4 again and sleeps on.
        uint32_t generation = m_faultGeneration;
        m_faultsCleared.wait_for(lock, ms, [&] { return m_faultGeneration != generation; });
    };
    m_faults = m_description.faults;
    m_session = m_description.session;
    if (!m_session.uid)
        m_session.uid = static_cast<uint32_t>(getuid());
    if (m_session.userName.empty()) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r also returns 0 when the account does not exist and then leaves found null, so
        // both are tested. Without an entry, uid 1000 is named "user1000".
        if (getpwuid_r(*m_session.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            m_session.userName = found->pw_name;
        else
            m_session.userName = "user" + std::to_string(*m_session.uid);
    }
    m_nodes = machineNodes();
    for (const auto& d : m_description.drives) {
        auto drive = std::make_unique<Drive>();
        drive->description = d;
        // The host keeps to this Drive object, which is on the heap so that its address holds
        // while m_drives grows.
        drive->host = std::make_unique<DriveHost>(*this, *drive);
        drive->inUse = std::find(m_description.inUse.begin(), m_description.inUse.end(), d.name) != m_description.inUse.end();
        m_drives.push_back(std::move(drive));
    }
}

// The filters are collected under the lock but told after it: a layer that cleans up in removed()
// may call deleteDevice or deleteSymbolicLink, which lock m_mutex again. Starts still queued are
// dropped, so those layers are not started on a machine that is going away.
Machine::~Machine()
{
    std::vector<std::shared_ptr<DeviceLayer>> layers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handles.clear();
        for (auto& d : m_drives)
            layers.insert(layers.end(), d->filters.begin(), d->filters.end());
        m_pendingEvents.clear();
        m_pendingStarts.clear();
    }
    for (auto& layer : layers)
        layer->removed();
}

void Machine::setEventSink(EventSink sink)
{
    {
        // Taken before m_mutex, the same order as in afterUnlock. Holding it waits for a running
        // delivery to end, so the old sink is not called once this returns. For that reason a sink
        // or a layer's start must not call setEventSink: its thread already holds this mutex.
        std::lock_guard<std::mutex> delivery(m_deliveryMutex);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sink = std::move(sink);
    }
    // What was left to this delivery meanwhile goes out now.
    if (m_deliveryWanted)
        afterUnlock();
}

// changeSession calls the listener with the machine lock held, so the listener must not call
// methods that take that lock, such as session(); it gets the session as its argument.
void Machine::setSessionListener(SessionListener listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionListener = std::move(listener);
}

// A wait that has already begun goes on with the sleeper it copied.
void Machine::setSleeper(Sleeper sleeper)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeper = std::move(sleeper);
}

void Machine::addStackProvider(const std::string& name, StackProvider provider)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_providers.emplace_back(name, std::move(provider));
}

bool Machine::isAdministrator(const Caller& caller)
{
    return paths::isSystemAccount(caller.uid);
}

// The system account is granted without the lock or any look at the session. REFUSAL is written
// only when the answer is false.
bool Machine::mayElevate(const Caller& caller, std::string& refusal) const
{
    if (isAdministrator(caller))
        return true;
    Guard lock(*this);
    if (consoleAdministrator(caller))
        return true;
    refusal = kElevationRefused;
    return false;
}

// The state must be exactly "active": after changeSession("lock") it is "locked", and the same
// user is refused until "unlock". The uid is optional, so it is tested before it is read.
bool Machine::consoleAdministrator(const Caller& caller) const
{
    return m_session.administrator && m_session.state == "active" && m_session.uid && *m_session.uid == caller.uid;
}

SessionDescription Machine::session() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session;
}

// The first loop checks the firmware name and loads the state of every drive before the second
// attaches one, so a bad description fails with nothing attached. An attach that fails ends the
// start at once, and drives attached before it are not detached here.
bool Machine::start(std::string& error)
{
    Guard lock(*this);
    if (!m_properties.load(error))
        return false;
    for (auto& drive : m_drives) {
        if (!isKnownFirmware(drive->description.firmware)) {
            error = "drive \"" + drive->description.name + "\": unknown firmware model \"" + drive->description.firmware + "\"";
            return false;
        }
        if (!loadDriveState(*drive, error))
            return false;
    }
    for (auto& drive : m_drives) {
        if (drive->description.plugged && !attach(*drive, error))
            return false;
    }
    return true;
}

void Machine::afterUnlock()
{
    // A layer started from here may call the machine again: the outer loop delivers what that
    // queues.
    static thread_local bool delivering = false;
    if (t_requestsCarried > 0) {
        // Left to this thread once its request is answered, or to a thread delivering now.
        m_deliveryWanted = true;
        return;
    }
    // A nested call on the delivering thread must stop here, since it would try a mutex that its
    // own thread holds. What it queued is found by the next round of the inner loop.
    if (t_ioLocksHeld > 0 || delivering)
        return;
    // One thread delivers at a time. A thread that finds another one delivering leaves its events
    // to it (that one looks again after letting go): a layer's start or removal may wait for a
    // request in progress, which must not wait for the delivery in turn.
    m_deliveryWanted = true;
    // Tested again after the delivery mutex is released. Say thread A is delivering while B queues
    // an event, sets the flag and fails to get the mutex: if A had already seen empty lists, it
    // finds the flag set here and goes round once more, so B's event is not left lying.
    while (m_deliveryWanted.load()) {
        std::unique_lock<std::mutex> delivery(m_deliveryMutex, std::try_to_lock);
        if (!delivery.owns_lock())
            return;
        // Cleared before the lists are taken. Cleared after them, it could wipe out the mark of a
        // thread that queued something in between.
        m_deliveryWanted = false;
        delivering = true;
        // Clears the thread's mark on every way out of the round, also when a layer or the sink
        // throws. Being declared after the lock, it runs before the mutex is released.
        struct Reset {
            ~Reset() { delivering = false; }
        } reset;
        // Repeats until a round finds all three lists empty, because the layers and the sink
        // called below may queue more.
        for (;;) {
            std::vector<json> events;
            std::vector<std::shared_ptr<DeviceLayer>> starts;
            std::vector<std::pair<std::shared_ptr<DeviceLayer>, bool>> removals;
            EventSink sink;
            {
                // Held only for the swap. The layers and the sink run without m_mutex, since they
                // may call methods that lock it.
                std::lock_guard<std::mutex> lock(m_mutex);
                events.swap(m_pendingEvents);
                starts.swap(m_pendingStarts);
                removals.swap(m_pendingRemovals);
                sink = m_sink;
            }
            if (events.empty() && starts.empty() && removals.empty())
                break;
            // Removals go before starts, so when a disk's stack is replaced in one step the old
            // layers are told before the new ones begin. Events come last, when the layers taken
            // in the same round have been started.
            for (auto& [layer, surprise] : removals) {
                if (surprise)
                    layer->surpriseRemoved();
                else
                    layer->removed();
            }
            for (auto& layer : starts)
                layer->started(*this);
            // With no sink set, the events taken in this round are dropped, not kept for a later
            // sink.
            if (sink)
                for (const auto& event : events)
                    sink(event);
        }
    }
}

// The caller holds the machine lock. The comparison is case-sensitive, and of two drives with the
// same name the first described is found.
Machine::Drive* Machine::findDrive(const std::string& name)
{
    for (auto& d : m_drives)
        if (d->description.name == name)
            return d.get();
    return nullptr;
}

const Machine::Drive* Machine::findDrive(const std::string& name) const
{
    for (const auto& d : m_drives)
        if (d->description.name == name)
            return d.get();
    return nullptr;
}

// Unlike drive names, instance identifiers match in any case. Unplugged drives are passed over, so
// an identifier left from an earlier attach finds nothing.
Machine::Drive* Machine::findDriveByInstance(const std::wstring& instanceId)
{
    std::wstring wanted = upperText(instanceId);
    for (auto& d : m_drives)
        if (d->plugged && upperText(d->diskInstanceId) == wanted)
            return d.get();
    return nullptr;
}

// ---- control of the machine -------------------------------------------------------------------

bool Machine::plug(const std::string& name, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    return attach(*drive, error);
}

bool Machine::unplug(const std::string& name, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    if (!drive->plugged) {
        error = "drive \"" + name + "\" is not plugged in";
        return false;
    }
    detach(*drive);
    return true;
}

// Nothing waits for the release: the press only records its times, and readers compare the clock
// with releaseAt. A new press replaces the times of the one before.
bool Machine::press(const std::string& name, double holdSeconds, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    if (!drive->description.button) {
        error = "drive \"" + name + "\" has no button";
        return false;
    }
    if (!drive->plugged) {
        error = "drive \"" + name + "\" is not plugged in";
        return false;
    }
    // Written as "not in range" so that NaN is refused too: both comparisons are false for it,
    // while a test for below 0 or above 600 would let it through.
    if (!(holdSeconds >= 0 && holdSeconds <= 600)) {
        error = "the hold time must be from 0 to 600 seconds";
        return false;
    }
    // Read once, so start and release are exactly the hold time apart. With 0 seconds releaseAt
    // equals pressStart: the press is counted but driveStatus does not show it as held.
    auto now = m_clock();
    // Taken inside the machine lock, as in driveStatus; keep this order.
    std::lock_guard<std::mutex> button(drive->buttonMutex);
    drive->pressStart = now;
    drive->releaseAt = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(holdSeconds));
    ++drive->presses;
    drive->lastHoldSeconds = holdSeconds;
    return true;
}

bool Machine::isButtonHeld(const std::string& name) const
{
    Guard lock(*this);
    const Drive* drive = findDrive(name);
    return drive && drive->host->buttonHeld();
}

bool Machine::changeSession(const std::string& action, std::string& error)
{
    // Each action gives the new state and the event type. Three actions lead to "active" and
    // differ only in the event. The present state is not checked, so any action is accepted at any
    // time.
    static const std::map<std::string, std::pair<const char*, uint32_t>> actions = {
        {"lock", {"locked", kSessionLock}},         {"unlock", {"active", kSessionUnlock}},
        {"logoff", {"loggedoff", kSessionLogoff}},  {"logon", {"active", kSessionLogon}},
        {"connect", {"active", kSessionConsoleConnect}}, {"disconnect", {"disconnected", kSessionConsoleDisconnect}},
    };
    auto it = actions.find(action);
    if (it == actions.end()) {
        error = "unknown session action \"" + action + "\" (lock, unlock, logoff, logon, connect, disconnect)";
        return false;
    }
    Guard lock(*this);
    // Set before the listener runs, because the listener is given the new session. If it fails,
    // the state stays changed and the event is still raised; only the result and ERROR tell of it.
    m_session.state = it->second.first;
    bool whole = !m_sessionListener || m_sessionListener(m_session, error);
    raiseSession(it->second.second);
    return whole;
}

void Machine::setTopologyPublisher(std::function<void(uint64_t)> publisher)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_topologyPublisher = std::move(publisher);
    // A value the count does not reach in practice, so the comparison in publishTopology finds a
    // difference and the new publisher gets the current generation at once. The publisher runs
    // under the machine lock and must not call back into methods that take it.
    m_publishedTopology = ~uint64_t(0);
    publishTopology();
}

void Machine::topologyChanged()
{
    ++m_topology;
    publishTopology();
}

void Machine::publishTopology()
{
    // The faults that the interface and drive-letter queries take (Error faults of no drive and
    // no firmware hook, for either call or any call).
    bool faulted = std::any_of(m_faults.begin(), m_faults.end(), [](const Fault& f) {
        return f.kind == FaultKind::Error && f.firmware.empty() && f.drive.empty()
            && (f.call.empty() || f.call == "interfaces" || f.call == "logicalDrives");
    });
    // What was learnt while the faults acted is not kept past them: the count moves on.
    if (faulted)
        ++m_topology;
    // Say 5 was published and such a fault is armed: the count moves to 6 and 0 goes out. Once the
    // fault is gone, at least 6 goes out, so an answer remembered under 5 is not taken for
    // current.
    uint64_t value = faulted ? 0 : m_topology;
    // Calls that change nothing for these queries, such as arming a fault for another call, stop
    // here without reaching the publisher.
    if (value == m_publishedTopology)
        return;
    m_publishedTopology = value;
    if (m_topologyPublisher)
        m_topologyPublisher(value);
}

// Needs the machine lock. The generation moves now, while the event only joins the queue for
// afterUnlock, so whoever receives it can already see the new generation.
void Machine::raise(uint32_t type, const std::wstring& interfaceClass, const std::wstring& path)
{
    topologyChanged();
    m_pendingEvents.push_back(json{{"event", "device"}, {"type", type}, {"class", narrowText(interfaceClass)}, {"path", narrowText(path)}});
}

// Leaves the topology count alone, since a session change touches no interface or letter.
void Machine::raiseSession(uint32_t type)
{
    m_pendingEvents.push_back(json{{"event", "session"}, {"type", type}, {"sessionId", m_session.id}});
}

bool Machine::setInUse(const std::string& name, bool inUse, std::string& error)
{
    Guard lock(*this);
    Drive* drive = findDrive(name);
    if (!drive) {
        error = "no drive is named \"" + name + "\"";
        return false;
    }
    drive->inUse = inUse;
    return true;
}

// ---- faults -----------------------------------------------------------------------------------

void Machine::addFault(const Fault& fault)
{
    // A shared pointer, so the layer outlives the machine lock even if the drive is unplugged
    // before the hook is armed.
    std::shared_ptr<PortLayer> port;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only faults without a firmware hook enter m_faults. The others are handed to the drive's
        // port layer and do not show in the status's fault count.
        if (fault.firmware.empty()) {
            m_faults.push_back(fault);
            publishTopology();
            return;
        }
        // A hook of the firmware model itself, armed under the drive's I/O lock.
        if (Drive* drive = findDrive(fault.drive))
            port = drive->port;
    }
    // Null when the drive is unknown or has no port layer; the hook is then ignored without an
    // error.
    if (port)
        port->armFirmwareFault(fault.firmware, fault.times);
}

void Machine::clearFaults()
{
    std::vector<std::shared_ptr<PortLayer>> ports;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults.clear();
        publishTopology();
        // Changed under the lock that the default sleeper's wait tests it with, so a wait cannot
        // miss it between its test and its sleep.
        ++m_faultGeneration;
        for (auto& d : m_drives) {
            // The in-use mark counts as a fault here, so this also clears marks that came from the
            // machine description.
            d->inUse = false;
            if (d->port)
                ports.push_back(d->port);
        }
    }
    m_faultsCleared.notify_all();
    for (auto& port : ports)
        port->clearFirmwareFaults();
}

// The faults are tried in the order they were added and the first match wins. The caller gets a
// copy and carries out the fault itself, the delay through waitFault.
std::optional<Fault> Machine::takeFault(const std::string& call, const std::string& drive, std::optional<uint32_t> code,
                                        bool atBottom)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        // Error faults answer only when atBottom is false, the other kinds only when it is true,
        // so each fault acts at one of the two places.
        if ((it->kind != FaultKind::Error) != atBottom || !it->firmware.empty())
            continue;
        // An empty field of the fault matches anything. A fault with a code needs a call with that
        // same code, so it does not match a call that has none.
        if ((!it->call.empty() && it->call != call) || (!it->drive.empty() && it->drive != drive)
            || (it->code && (!code || *it->code != *code)))
            continue;
        // Copied first, because the erase below invalidates the iterator.
        Fault fault = *it;
        // With times 2 the first match leaves 1 and the second removes the fault. A fault added
        // with 0 is never counted down and stays until clearFaults. A removal may end the 0
        // generation, hence the publishing.
        if (it->times > 0 && --it->times == 0) {
            m_faults.erase(it);
            publishTopology();
        }
        return fault;
    }
    return std::nullopt;
}

void Machine::waitFault(const Fault& fault)
{
    if (fault.delayMs == 0)
        return;
    // Copied so that it can be called without m_mutex: the default sleeper locks that mutex and
    // would deadlock.
    Sleeper sleeper;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sleeper = m_sleeper;
    }
    sleeper(std::chrono::milliseconds(fault.delayMs));
}

// ---- device properties ------------------------------------------------------------------------

std::optional<DeviceValue> Machine::deviceProperty(const std::wstring& instanceId, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A written value hides the one from the device node. Removing a written friendly name
    // therefore brings the node's own back.
    if (auto written = m_properties.property(instanceId, name))
        return written;
    std::wstring wanted = upperText(instanceId);
    for (const auto& node : m_nodes) {
        if (upperText(node.instanceId) != wanted)
            continue;
        std::string upper = narrowText(upperText(widenText(name)));
        if (upper == "FRIENDLYNAME" && !node.friendlyName.empty())
            return DeviceValue::string(node.friendlyName);
        if (upper == "PHYSICALDEVICEOBJECTNAME" && !node.pdoName.empty())
            return DeviceValue::string(node.pdoName);
    }
    return std::nullopt;
}

// The name is compared in upper case, so no spelling of the object name gets past the refusal.
// Nothing here asks whether the device is present.
bool Machine::setDeviceProperty(const std::wstring& instanceId, const std::string& name, const DeviceValue& value, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string upper = narrowText(upperText(widenText(name)));
    if (upper == "PHYSICALDEVICEOBJECTNAME") {
        error = "the physical device object name cannot be written";
        return false;
    }
    if (!m_properties.setProperty(instanceId, name, value)) {
        error = "the property cannot be written";
        return false;
    }
    return true;
}

bool Machine::removeDeviceProperty(const std::wstring& instanceId, const std::string& name, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (narrowText(upperText(widenText(name))) == "PHYSICALDEVICEOBJECTNAME") {
        error = "the physical device object name cannot be removed";
        return false;
    }
    // Removing a property that was not there still succeeds, unlike deleteDeviceKeyValue, which
    // reports a missing value.
    m_properties.removeProperty(instanceId, name);
    return true;
}

std::vector<DeviceNode> Machine::deviceNodes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes;
}

// Reads the stored values only; there is no fallback to the device nodes as in deviceProperty.
std::optional<DeviceValue> Machine::deviceKeyValue(const std::wstring& instanceId, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_properties.keyValue(instanceId, name);
}

bool Machine::setDeviceKeyValue(const std::wstring& instanceId, const std::string& name, const DeviceValue& value, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_properties.setKeyValue(instanceId, name, value)) {
        error = "the device-key value cannot be written";
        return false;
    }
    return true;
}

bool Machine::deleteDeviceKeyValue(const std::wstring& instanceId, const std::string& name, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_properties.removeKeyValue(instanceId, name)) {
        error = "no such device-key value";
        return false;
    }
    return true;
}

// ---- what layers ask --------------------------------------------------------------------------

uint64_t Machine::openDevice(const std::wstring& name, uint32_t access, uint32_t share, uint32_t& error)
{
    // Opens under uid 0 with this process's own pid and marks the handle as a layer's, which keeps
    // it out of the openHandles count in the status.
    return openResolved(NameTable::canonical(name), access, share, Caller{0, getpid()}, true, error);
}

ControlReply Machine::sendRequest(uint64_t handle, IoRequest request)
{
    // Marks the request as a layer's own; the false below has submit skip the access check.
    request.fromLayer = true;
    return submit(handle, std::move(request), false);
}

void Machine::closeDevice(uint64_t handle)
{
    close(handle);
}

bool Machine::createDevice(const std::wstring& name, std::shared_ptr<DeviceLayer> device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names.addDevice(name, std::move(device));
}

void Machine::deleteDevice(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names.remove(name);
}

bool Machine::createSymbolicLink(const std::wstring& link, const std::wstring& target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the target is brought to canonical form here; the link's name is passed on as given.
    return m_names.addLink(link, NameTable::canonical(target));
}

void Machine::deleteSymbolicLink(const std::wstring& link)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names.remove(link);
}

// ---- status -----------------------------------------------------------------------------------

json Machine::driveStatus(const Drive& d) const
{
    json volumes = json::array();
    for (const auto& v : d.volumes) {
        volumes.push_back(json{{"partition", v.partitionNumber},
                               {"letter", v.letter ? std::string(1, v.letter) : std::string()},
                               {"label", v.label},
                               {"fileSystem", v.fileSystem},
                               {"offset", v.offset},
                               {"length", v.length},
                               {"freeBytes", v.freeBytes},
                               {"path", v.inVolumeClass ? narrowText(interfacePath(v.instanceId, kVolumeInterfaceClass)) : ""},
                               {"device", narrowText(v.deviceName)},
                               {"locked", v.lockedBy != 0},
                               {"mounted", v.mounted},
                               {"offline", v.offline},
                               {"folder", v.folder.string()}});
    }
    size_t handles = 0;
    // The conditional applies to the whole test: a handle counts 1 if it is on this drive and was
    // not opened by a layer.
    for (const auto& [id, h] : m_handles)
        handles += h->drive == d.description.name && !h->fromLayer ? 1 : 0;
    json status{{"name", d.description.name},
                {"bus", busName(d.description.bus)},
                {"plugged", d.plugged},
                {"mediaPresent", d.mediaPresent},
                {"system", d.description.system},
                {"serial", d.description.serial},
                {"firmware", d.description.firmware},
                {"driveType", d.description.driveType.empty() ? (d.description.bus == Bus::Floppy ? "removable" : "fixed")
                                                              : d.description.driveType},
                {"inUse", d.inUse},
                {"openHandles", handles},
                {"volumes", volumes}};
    if (d.description.bus == Bus::Usb) {
        char ids[16];
        // Pads to four upper-case digits: 0x12F becomes "012F".
        std::snprintf(ids, sizeof ids, "%04X", d.description.vendorId);
        status["vendorId"] = ids;
        std::snprintf(ids, sizeof ids, "%04X", d.description.productId);
        status["productId"] = ids;
    }
    // Numbers, paths and names belong to one attachment, so an unplugged drive shows none of them.
    if (d.plugged) {
        status["diskNumber"] = d.diskNumber;
        status["diskPath"] = narrowText(d.diskPath);
        status["instanceId"] = narrowText(d.diskInstanceId);
        status["pdoName"] = narrowText(d.pdoName);
        status["device"] = narrowText(d.deviceName);
        json stack = json::array();
        for (auto layer = d.top(); layer; layer = layer->lower())
            if (auto name = layer->layerName(); !name.empty()) // a nameless layer is no filter
                stack.push_back(name);
        status["stack"] = stack;
        json properties = m_properties.describe(d.diskInstanceId);
        if (!properties.empty())
            status["deviceProperties"] = properties;
    }
    if (d.description.button) {
        std::lock_guard<std::mutex> button(d.buttonMutex);
        // pressStart is empty until the first press, and releaseAt is read only when it is set.
        // The release needs no event: held turns false as the clock reaches releaseAt.
        bool held = d.pressStart && m_clock() < d.releaseAt;
        status["button"] = json{{"held", held}, {"presses", d.presses}, {"lastHoldSeconds", d.lastHoldSeconds},
                                 {"reads", d.buttonReads}};
    }
    return status;
}

// Everything but the firmware states is gathered under one hold of the lock and so fits together.
// The firmware states are read afterwards and may be slightly newer.
json Machine::status() const
{
    json drives = json::array();
    std::vector<std::pair<size_t, std::shared_ptr<PortLayer>>> ports;
    json result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& d : m_drives) {
            // The size before the push is the index this drive is about to get. If the first drive
            // has no port layer and the second has one, the list holds only index 1.
            if (d->port)
                ports.emplace_back(drives.size(), d->port);
            drives.push_back(driveStatus(*d));
        }
        result = json{{"windowsVersion", m_description.windowsVersion},
                      {"ansiCodePage", m_description.ansiCodePage},
                      {"session", json{{"id", m_session.id}, {"userName", m_session.userName}, {"uid", m_session.uid.value_or(0)},
                                       {"state", m_session.state}, {"administrator", m_session.administrator},
                                       {"display", m_session.display}}},
                      {"faults", m_faults.size()}};
    }
    // The firmware answers for itself under its drive's I/O lock, not under the machine lock.
    for (auto& [index, port] : ports)
        drives[index]["firmwareState"] = port->describeFirmware();
    // Added last because the assignment copies the array: put in earlier, the result would lack
    // the firmware states.
    result["drives"] = drives;
    return result;
}

} // namespace nsh::simulator
