// The running machine as the device installer sees it.
#include "simulator/setup/MachineDevnodes.h"

#include "simulator/setup/SetupRequestHandler.h"

#include "platform/text/Utf8.h"
#include "simulator/CaseText.h"

#include <unistd.h>

namespace nsh::simulator::setup {

using namespace nsh::setup;
using registry::Value;

namespace {

// Presents the simulated machine to the device installer as numbered device nodes, and runs disk
// installations on a worker thread. Instance ids become stable DEVINST numbers, lookups copy nodes
// out of a cache filled from the machine, and property reads prefer stored values over ones worked
// out from the node's role and id. Arrival events pass through a queue to the worker, which
// installs a disk unless its device key marks it as finished. Requests from outside come in
// through handle(). The node cache and the queue have separate mutexes, and the worker drops the
// queue's lock while it installs.
constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kShareReadWrite = 3;
// A disk whose first installation has finished carries "ConfigFlags" in its device key, with
// CONFIGFLAG_FINISH_INSTALL clear.
constexpr uint32_t kConfigFlagFinishInstall = 0x400;

// Only the text is upper-cased, so the prefix must already be in upper case: "usb\\vid_1" matches
// L"USB\\", but a prefix of L"usb\\" would match nothing.
bool startsWith(const std::wstring& text, const wchar_t* prefix) { return upperText(text).rfind(prefix, 0) == 0; }

// The returned name is the key under which the machine stores a written property. A null return
// means the property has no such key; getProperty then answers ERROR_INVALID_DATA and setProperty
// ERROR_INVALID_PARAMETER.
const char* propertyName(uint32_t property)
{
    switch (property) {
    case SPDRP_DEVICEDESC:
        return "DeviceDesc";
    case SPDRP_HARDWAREID:
        return "HardwareID";
    case SPDRP_SERVICE:
        return "Service";
    case SPDRP_CLASS:
        return "Class";
    case SPDRP_CLASSGUID:
        return "ClassGUID";
    case SPDRP_MFG:
        return "Mfg";
    case SPDRP_FRIENDLYNAME:
        return "FriendlyName";
    case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
        return "PhysicalDeviceObjectName";
    case SPDRP_UPPERFILTERS:
        return "UpperFilters";
    case SPDRP_LOWERFILTERS:
        return "LowerFilters";
    default:
        return nullptr;
    }
}

Value toValue(const DeviceValue& v)
{
    switch (v.type) {
    case DeviceValue::Type::String:
        return Value::string(v.text);
    case DeviceValue::Type::MultiString:
        return Value::multiString(v.strings);
    case DeviceValue::Type::Dword:
        return Value::dword(v.number);
    case DeviceValue::Type::Binary:
        return Value::binary(v.bytes);
    }
    return {};
}

// The reverse of toValue. The typed accessors return null on a type mismatch, so they are tried in
// turn; a value that matches none of the four is stored as empty binary data.
DeviceValue toDeviceValue(const Value& v)
{
    if (const auto* s = v.asString())
        return DeviceValue::string(*s);
    if (const auto* m = v.asMultiString())
        return DeviceValue::multiString(*m);
    if (const auto* d = v.asDWord())
        return DeviceValue::dword(*d);
    return DeviceValue::binary(v.asBinary() ? *v.asBinary() : std::vector<uint8_t>{});
}

// Device-key values are kept under one flat name, so the subkey is joined in front: subkey "A" and
// name "B" give "A\\B", while an empty subkey gives just "B" without a leading backslash.
std::string keyValueName(const std::wstring& subkey, const std::wstring& name)
{
    return text::toUtf8(subkey.empty() ? name : subkey + L"\\" + name);
}

} // namespace

MachineDevnodes::MachineDevnodes(Machine& machine, DriverLoader loader) : m_machine(machine), m_loader(std::move(loader))
{
}

// Gives an id its number on first sight and the same one ever after, whatever its letter case.
// emplace leaves an existing entry alone, so m_next moves on only for a new id. Numbers start at
// 1, which leaves 0 free to mean no node. The caller holds m_mutex.
DEVINST MachineDevnodes::numberOf(const std::wstring& instanceId)
{
    auto [it, added] = m_numbers.emplace(upperText(instanceId), m_next);
    if (added)
        ++m_next;
    return it->second;
}

// Rebuilds m_present from scratch but only adds to or overwrites m_known, so a node that has left
// the machine keeps its number and last description while present() reports it as gone.
void MachineDevnodes::refresh()
{
    m_present.clear();
    for (const auto& node : m_machine.deviceNodes()) {
        DEVINST number = numberOf(node.instanceId);
        m_known[number] = node;
        m_present.insert(number);
    }
}

std::optional<DEVINST> MachineDevnodes::nodeOf(const std::wstring& instanceId)
{
    std::lock_guard lock(m_mutex);
    refresh();
    auto it = m_numbers.find(upperText(instanceId));
    // Having a number is not enough: parent() also numbers ids that the machine may not have
    // listed as nodes, so the node must be in m_known too.
    if (it == m_numbers.end() || !m_known.count(it->second))
        return std::nullopt;
    return it->second;
}

// Returns a copy, which the caller can go on using after the lock is released. The machine is
// asked again only when the number is unknown, so a cached node may be older than the machine's
// current state. It takes m_mutex itself, so it must not be called with that lock held.
std::optional<DeviceNode> MachineDevnodes::find(DEVINST node)
{
    std::lock_guard lock(m_mutex);
    auto it = m_known.find(node);
    if (it == m_known.end()) {
        refresh();
        it = m_known.find(node);
        if (it == m_known.end())
            return std::nullopt;
    }
    return it->second;
}

std::vector<DEVINST> MachineDevnodes::nodes()
{
    std::lock_guard lock(m_mutex);
    refresh();
    std::vector<DEVINST> list;
    for (const auto& [number, node] : m_known)
        list.push_back(number);
    return list;
}

uint32_t MachineDevnodes::instanceId(DEVINST node, std::wstring& id)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    id = found->instanceId;
    return NO_ERROR;
}

uint32_t MachineDevnodes::parent(DEVINST node, DEVINST& parentNode)
{
    auto found = find(node);
    if (!found || found->parentId.empty())
        return ERROR_NO_SUCH_DEVINST;
    // The lock is taken only after find() has returned, because std::mutex is not recursive and
    // locking it twice on one thread is undefined behaviour.
    std::lock_guard lock(m_mutex);
    parentNode = numberOf(found->parentId);
    // The parent id may just have received its number here, so it counts as a parent only if the
    // node itself has been seen.
    return m_known.count(parentNode) ? NO_ERROR : ERROR_NO_SUCH_DEVINST;
}

bool MachineDevnodes::present(DEVINST node)
{
    std::lock_guard lock(m_mutex);
    refresh();
    return m_present.count(node) != 0;
}

// Works out a property in three steps: the role or the id's prefix picks the defaults, a
// controller description from the machine overrides them, and the switch at the end selects the
// one asked for. An empty service, manufacturer or description becomes nullopt, which getProperty
// turns into ERROR_INVALID_DATA.
std::optional<Value> MachineDevnodes::derived(const DeviceNode& node, uint32_t property)
{
    const std::wstring& id = node.instanceId;
    std::wstring cls, guid, service, mfg;
    switch (node.role) {
    case DeviceNode::Role::Disk:
        cls = L"DiskDrive", guid = kDiskClassGuid, service = L"disk", mfg = L"(Standard disk drives)";
        break;
    case DeviceNode::Role::Volume:
        cls = L"Volume", guid = L"{71A27CDD-812A-11D0-BEC7-08002BE2092F}", service = L"volsnap";
        break;
    case DeviceNode::Role::Hid:
        cls = L"HIDClass", guid = L"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", service = L"HidUsb";
        break;
    default:
        if (startsWith(id, L"USB\\"))
            cls = L"USB", guid = L"{36FC9E60-C465-11CF-8056-444553540000}", service = L"USBSTOR";
        else if (startsWith(id, L"1394\\"))
            cls = L"1394", guid = L"{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}", service = L"SBP2PORT";
        else if (startsWith(id, L"SBP2\\"))
            cls = L"SBP2", guid = L"{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}", service = L"SBP2PORT";
        else if (startsWith(id, L"PCI\\VEN_1B4B") || startsWith(id, L"PCI\\VEN_8086&DEV_2922"))
            cls = L"hdc", guid = L"{4D36E96A-E325-11CE-BFC1-08002BE10318}", service = L"msahci";
        else
            cls = L"System", guid = L"{4D36E97D-E325-11CE-BFC1-08002BE10318}";
        mfg = L"(Standard system devices)";
        break;
    }
    // A controller the machine file describes says itself what it is.
    const ControllerDescription* described = nullptr;
    // Both the drive name and the id must match, since several bus nodes can belong to one drive.
    // The backslash appended to the hardware id forces a whole-segment match: "PCI\\VEN_1&DEV_2"
    // fits "PCI\\VEN_1&DEV_2\\5" but not "PCI\\VEN_1&DEV_23\\5".
    if (node.role == DeviceNode::Role::Bus)
        for (const auto& drive : m_machine.description().drives)
            if (drive.name == node.drive && drive.controller &&
                startsWith(id, upperText(text::fromUtf8Lenient(drive.controller->hardwareId) + L"\\").c_str()))
                described = &*drive.controller;
    if (described) {
        service = text::fromUtf8Lenient(described->service);
        mfg = text::fromUtf8Lenient(described->manufacturer);
        static const std::pair<const wchar_t*, const wchar_t*> classes[] = {
            {L"HDC", L"{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
            {L"SCSIADAPTER", L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
            {L"USB", L"{36FC9E60-C465-11CF-8056-444553540000}"},
            {L"1394", L"{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}"},
            {L"SBP2", L"{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}"},
            {L"SYSTEM", L"{4D36E97D-E325-11CE-BFC1-08002BE10318}"}};
        cls = text::fromUtf8Lenient(described->setupClass);
        // The class name is compared in upper case, so the table's names must stay upper-case. A
        // class that is not listed keeps the GUID chosen from the id's prefix above.
        for (const auto& [name, classGuid] : classes)
            if (upperText(cls) == name)
                guid = classGuid;
    }
    switch (property) {
    case SPDRP_CLASS:
        return Value::string(cls);
    case SPDRP_CLASSGUID:
        return Value::string(guid);
    case SPDRP_SERVICE:
        return service.empty() ? std::nullopt : std::optional<Value>(Value::string(service));
    case SPDRP_MFG:
        return mfg.empty() ? std::nullopt : std::optional<Value>(Value::string(mfg));
    case SPDRP_HARDWAREID: {
        // The last segment of an instance id tells one device from another, so dropping it leaves
        // the hardware id: "USBSTOR\\DISK&VEN_X\\123" gives "USBSTOR\\DISK&VEN_X". An id without a
        // backslash is used whole.
        const size_t last = id.rfind(L'\\');
        return Value::multiString({last == std::wstring::npos ? id : id.substr(0, last)});
    }
    case SPDRP_DEVICEDESC:
        return node.friendlyName.empty() ? std::nullopt : std::optional<Value>(Value::string(node.friendlyName));
    default:
        return std::nullopt;
    }
}

uint32_t MachineDevnodes::getProperty(DEVINST node, uint32_t property, Value& value)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    const char* name = propertyName(property);
    if (!name)
        return ERROR_INVALID_DATA;
    // A written value hides the derived one; once setProperty removes it, the derived value shows
    // through again.
    if (auto written = m_machine.deviceProperty(found->instanceId, name)) {
        value = toValue(*written);
        return NO_ERROR;
    }
    if (auto d = derived(*found, property)) {
        value = *d;
        return NO_ERROR;
    }
    return ERROR_INVALID_DATA;
}

uint32_t MachineDevnodes::setProperty(DEVINST node, uint32_t property, const Value* value)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    const char* name = propertyName(property);
    if (!name)
        return ERROR_INVALID_PARAMETER;
    std::string error;
    // A null value means remove the property, not store an empty one. Either way a refusal by the
    // machine is reported as ERROR_ACCESS_DENIED, and its error text is dropped.
    const bool done = value ? m_machine.setDeviceProperty(found->instanceId, name, toDeviceValue(*value), error)
                            : m_machine.removeDeviceProperty(found->instanceId, name, error);
    return done ? NO_ERROR : ERROR_ACCESS_DENIED;
}

uint32_t MachineDevnodes::getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                            Value& value)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    auto v = m_machine.deviceKeyValue(found->instanceId, keyValueName(subkey, name));
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    value = toValue(*v);
    return NO_ERROR;
}

uint32_t MachineDevnodes::setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                            const Value& value)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    std::string error;
    return m_machine.setDeviceKeyValue(found->instanceId, keyValueName(subkey, name), toDeviceValue(value), error)
               ? NO_ERROR
               : ERROR_ACCESS_DENIED;
}

uint32_t MachineDevnodes::deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    std::string error;
    return m_machine.deleteDeviceKeyValue(found->instanceId, keyValueName(subkey, name), error) ? NO_ERROR
                                                                                                : ERROR_FILE_NOT_FOUND;
}

// Only the number is recorded in m_disabled; the node is not looked up, and the machine's stack is
// left as it is. Rebuilding the stack is rebuildStack's work.
uint32_t MachineDevnodes::setEnabled(DEVINST node, bool on)
{
    std::lock_guard lock(m_mutex);
    if (on)
        m_disabled.erase(node);
    else
        m_disabled.insert(node);
    return NO_ERROR;
}

bool MachineDevnodes::enabled(DEVINST node)
{
    std::lock_guard lock(m_mutex);
    return !m_disabled.count(node);
}

uint32_t MachineDevnodes::loadDriver(const std::wstring& service, const std::wstring& image)
{
    // Calling an empty std::function throws, so each loader hook is tested first and has its own
    // answer when absent: file not found for a load, service not active for an unload, and false
    // for driverLoaded.
    return m_loader.load ? m_loader.load(service, image) : ERROR_FILE_NOT_FOUND;
}

uint32_t MachineDevnodes::unloadDriver(const std::wstring& service)
{
    return m_loader.unload ? m_loader.unload(service) : ERROR_SERVICE_NOT_ACTIVE;
}

bool MachineDevnodes::driverLoaded(const std::wstring& service) { return m_loader.loaded && m_loader.loaded(service); }

uint32_t MachineDevnodes::rebuildStack(DEVINST node, bool)
{
    auto found = find(node);
    if (!found)
        return ERROR_NO_SUCH_DEVINST;
    // Only disks have a stack the machine restarts; for other roles the call succeeds without
    // doing anything.
    if (found->role != DeviceNode::Role::Disk)
        return NO_ERROR;
    std::string error;
    return m_machine.restartDevice(found->instanceId, error) ? NO_ERROR : ERROR_GEN_FAILURE;
}

uint32_t MachineDevnodes::openDevice(const std::wstring& path, uint64_t& handle)
{
    uint32_t error = 0;
    handle = m_machine.open(path, kGenericReadWrite, kShareReadWrite, Caller{0, ::getpid()}, error);
    // A handle of 0 means the open failed. The machine's own error is passed on if it set one, so
    // a failure can't come back as NO_ERROR.
    return handle ? NO_ERROR : (error ? error : ERROR_FILE_NOT_FOUND);
}

uint32_t MachineDevnodes::deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                                        std::vector<uint8_t>& out)
{
    // The size of out on entry is the room offered for the reply. On success the vector is
    // replaced, so its length may change; on failure it keeps its old contents.
    ControlReply reply = m_machine.control(handle, code, in, static_cast<uint32_t>(out.size()), {}, 0);
    if (!reply.ok)
        return reply.error ? reply.error : ERROR_GEN_FAILURE;
    out = std::move(reply.out);
    return NO_ERROR;
}

void MachineDevnodes::closeDevice(uint64_t handle) { m_machine.close(handle); }

// The same m_devnodes object serves the installer both as device store and as kernel services, so
// it has to be declared before m_installer. The thread starts in the body, when the queue, flags
// and condition variable it uses are constructed.
MachineDeviceInstaller::MachineDeviceInstaller(Machine& machine, InstallerSettings settings, DriverLoader loader)
    : m_devnodes(machine, std::move(loader)), m_installer(m_devnodes, m_devnodes, std::move(settings))
{
    m_worker = std::thread([this] { work(); });
}

MachineDeviceInstaller::~MachineDeviceInstaller()
{
    {
        // The flag is set under the lock so that the worker can't test its condition, miss the
        // change and then sleep through the notification. Installations still queued are dropped;
        // one already running is finished before join returns.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_worker.join();
}

void MachineDeviceInstaller::observe(const nlohmann::json& event)
{
    // A disk interface arrives: "\\?\" + the instance id with "#" for "\" + "#" + the class.
    if (event.value("event", "") != "device" || event.value("type", 0u) != 0x8000)
        return;
    const std::wstring path = text::fromUtf8Lenient(event.value("path", ""));
    const std::wstring diskClass = L"#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
    // The length test comes first and keeps both substr calls in range. It asks for at least one
    // character between the four-character prefix and the class suffix, so the id is never empty.
    if (path.size() <= 4 + diskClass.size() || upperText(path.substr(path.size() - diskClass.size())) != diskClass)
        return;
    // For example, "\\\\?\\USBSTOR#DISK&VEN_X#123#{...}" loses its prefix and class and becomes
    // "USBSTOR\\DISK&VEN_X\\123", the form nodeOf looks up.
    std::wstring id = path.substr(4, path.size() - 4 - diskClass.size());
    for (auto& c : id)
        if (c == L'#')
            c = L'\\';
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(id);
    }
    m_changed.notify_all();
}

void MachineDeviceInstaller::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        const std::wstring id = m_queue.front();
        m_queue.pop_front();
        // Set before the lock is released, so drain() can't find the queue empty and return while
        // this disk is still being installed. The lock is then dropped so that observe() can go on
        // queueing during a long installation.
        m_busy = true;
        lock.unlock();
        // Without a co-installer for disks there is nothing to finish, and nothing is marked.
        std::optional<DEVINST> node;
        if (!DeviceInstaller::coInstallerEntries(kDiskClassGuid).empty())
            node = m_devnodes.nodeOf(id);
        if (node.has_value()) {
            const DEVINST disk = node.value();
            // Only a new disk is installed; one that was installed before keeps its settings.
            Value flags;
            // Installed means the value exists, is a DWORD and has the 0x400 bit clear: 0 skips
            // the disk, while 0x400 or a missing value installs it. Writing 0 afterwards makes a
            // later arrival of the same disk skip this step.
            const bool installed = m_devnodes.getDeviceKeyValue(disk, L"", L"ConfigFlags", flags) == NO_ERROR &&
                                   flags.asDWord() && !(*flags.asDWord() & kConfigFlagFinishInstall);
            if (!installed) {
                m_installer.installDevice(disk);
                m_devnodes.setDeviceKeyValue(disk, L"", L"ConfigFlags", Value::dword(0));
            }
        }
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

// Must not be called from within an installation: the worker would wait for m_busy to clear, which
// only the worker itself does. It also returns when the installer is stopping, even with entries
// still queued.
void MachineDeviceInstaller::drain()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopping || (m_queue.empty() && !m_busy); });
}

nlohmann::json MachineDeviceInstaller::handle(const nlohmann::json& request, const Caller& caller)
{
    // Only "changeDriveState" is handled here, because it names a drive instead of a node number;
    // other calls go to the general handler. Both paths require an administrator.
    if (request.value("call", "") != "changeDriveState")
        return handleSetupRequest(m_installer, request, Machine::isAdministrator(caller));
    if (!Machine::isAdministrator(caller))
        return nlohmann::json{{"error", ERROR_ACCESS_DENIED}};
    static const std::pair<const char*, uint32_t> changes[] = {
        {"enable", DICS_ENABLE}, {"disable", DICS_DISABLE}, {"propchange", DICS_PROPCHANGE},
        {"start", DICS_START},   {"stop", DICS_STOP}};
    const auto drive = request.find("drive");
    const auto change = request.find("change");
    // Zero stands for no valid change, so a missing, non-string or unknown "change" ends in
    // ERROR_INVALID_PARAMETER below.
    uint32_t stateChange = 0;
    if (change != request.end() && change->is_string())
        for (const auto& [name, code] : changes)
            if (*change == name)
                stateChange = code;
    if (drive == request.end() || !drive->is_string() || stateChange == 0)
        return nlohmann::json{{"error", ERROR_INVALID_PARAMETER}};
    std::optional<DEVINST> disk;
    for (const auto& node : m_devnodes.machine().deviceNodes())
        if (node.role == DeviceNode::Role::Disk && node.drive == drive->get<std::string>())
            disk = m_devnodes.nodeOf(node.instanceId);
    if (!disk)
        return nlohmann::json{{"error", ERROR_NO_SUCH_DEVINST}};
    return nlohmann::json{{"error", m_installer.callClassInstaller(DIF_PROPERTYCHANGE, *disk, stateChange)}};
}

} // namespace nsh::simulator::setup
