// The in-memory device installer of the tests.
#include "platform/setup/FakeDeviceInstaller.h"

#include "platform/setup/SetupApi.h"

#include <algorithm>
#include <cwctype>

namespace nsh::test {

using namespace setup;
using registry::Value;

namespace {

// Keeps device nodes in memory and answers the device installer calls from them, having registered
// itself as the host on construction. Nodes get increasing ids, and a disk hangs below a
// controller node of its own. Opening a disk by its device object name gives a handle that
// remembers the chosen method, and control requests on that handle are answered from the disk's
// settings. Calls such as opens, driver starts and state changes are recorded for tests to
// inspect, and counters and preset errors make chosen calls fail.
constexpr uint32_t kIoctlMethod = 0x22000C;
constexpr uint32_t kIoctlDeduce = 0x220010;
constexpr uint32_t kIoctlCommand = 0x220040;

// Works on its own copy. Both sides of a comparison go through it, so GUIDs, instance ids and key
// names match whatever their case.
std::wstring lower(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// Takes the three low bytes, lowest first, and drops the top one: 0x00434241 gives "ABC".
std::string tagLetters(uint32_t tag)
{
    return {static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF), static_cast<char>((tag >> 16) & 0xFF)};
}

} // namespace

FakeDeviceInstaller::FakeDeviceInstaller() { setDeviceInstallerHost(this); }

FakeDeviceInstaller::~FakeDeviceInstaller()
{
    // Clears the host only if it is still this object, so a fake registered later stays in place
    // when an earlier one is destroyed.
    if (deviceInstallerHost() == this)
        setDeviceInstallerHost(nullptr);
}

DEVINST FakeDeviceInstaller::addNode(Node node)
{
    DEVINST id = m_next++;
    // Read before the node is moved into the map below. The count is kept apart from the disk's
    // settings because openDevice uses it up.
    if (node.disk)
        m_notFoundLeft[id] = node.disk->notFoundOpens;
    m_nodes.emplace(id, std::move(node));
    return id;
}

// Adds two nodes, the controller first because the disk needs its id as parent, and returns the
// disk's id.
DEVINST FakeDeviceInstaller::addDisk(const std::wstring& instanceId, const std::wstring& friendlyName,
                                     const std::wstring& controllerService, const std::wstring& controllerClass,
                                     std::optional<FakeDisk> disk)
{
    Node controller;
    // m_next is still the id that addNode is about to give this controller, which makes the
    // instance id unique.
    controller.instanceId = L"PCI\\VEN_1B4B&DEV_9123\\" + std::to_wstring(m_next);
    controller.classGuid = L"{4D36E96A-E325-11CE-BFC1-08002BE10318}";
    controller.properties[SPDRP_SERVICE] = Value::string(controllerService);
    controller.properties[SPDRP_CLASS] = Value::string(controllerClass);
    controller.properties[SPDRP_MFG] = Value::string(L"Standard controllers");
    controller.properties[SPDRP_HARDWAREID] = Value::multiString({L"PCI\\VEN_1B4B&DEV_9123"});
    DEVINST parentNode = addNode(std::move(controller));

    Node diskNode;
    diskNode.instanceId = instanceId;
    diskNode.parent = parentNode;
    diskNode.classGuid = kDiskClassGuid;
    diskNode.properties[SPDRP_CLASS] = Value::string(L"DiskDrive");
    // An empty name leaves the property out, so getProperty answers ERROR_INVALID_DATA instead of
    // returning an empty string.
    if (!friendlyName.empty())
        diskNode.properties[SPDRP_FRIENDLYNAME] = Value::string(friendlyName);
    // m_next is now the disk's own coming id. With id 2 the sum is 66, written in decimal, and the
    // name becomes \Device\00000066. openDevice finds the disk by this name, so it has to differ
    // between disks.
    diskNode.properties[SPDRP_PHYSICAL_DEVICE_OBJECT_NAME] =
        Value::string(L"\\Device\\000000" + std::to_wstring(m_next + 0x40));
    diskNode.disk = std::move(disk);
    return addNode(std::move(diskNode));
}

// Joins both parts in lower case, so "Params" and "Mode" become "params\mode". Reads, writes and
// deletes of device key values build the key here and therefore agree on it.
std::wstring FakeDeviceInstaller::keyName(const std::wstring& subkey, const std::wstring& name)
{
    return lower(subkey) + L"\\" + lower(name);
}

std::optional<Value> FakeDeviceInstaller::deviceKeyValue(DEVINST node, const std::wstring& subkey,
                                                         const std::wstring& name) const
{
    // at() throws for an unknown node, unlike the host calls below, which return an error code.
    const auto& values = m_nodes.at(node).deviceKey;
    auto it = values.find(keyName(subkey, name));
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::wstring> FakeDeviceInstaller::upperFilters(DEVINST node) const
{
    const auto& properties = m_nodes.at(node).properties;
    auto it = properties.find(SPDRP_UPPERFILTERS);
    // A missing property and one of another type both count as no filters.
    if (it == properties.end() || !it->second.asMultiString())
        return {};
    return *it->second.asMultiString();
}

std::optional<std::wstring> FakeDeviceInstaller::friendlyName(DEVINST node) const
{
    const auto& properties = m_nodes.at(node).properties;
    auto it = properties.find(SPDRP_FRIENDLYNAME);
    if (it == properties.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

bool FakeDeviceInstaller::traced(const std::wstring& part) const
{
    return std::any_of(traces.begin(), traces.end(),
                       [&](const std::wstring& line) { return line.find(part) != std::wstring::npos; });
}

// Appends to the caller's list without clearing it. A class with no match is still NO_ERROR and
// leaves the list as it was.
uint32_t FakeDeviceInstaller::classDevices(const std::wstring& classGuid, bool presentOnly, std::vector<DEVINST>& nodes)
{
    for (const auto& [id, n] : m_nodes)
        if (lower(n.classGuid) == lower(classGuid) && (n.present || !presentOnly))
            nodes.push_back(id);
    return NO_ERROR;
}

// Finds nodes that are not present too; nodeStatus is the call that tells them apart.
uint32_t FakeDeviceInstaller::locate(const std::wstring& instanceId, DEVINST& node)
{
    for (const auto& [id, n] : m_nodes) {
        if (lower(n.instanceId) == lower(instanceId)) {
            node = id;
            return NO_ERROR;
        }
    }
    return ERROR_NO_SUCH_DEVINST;
}

uint32_t FakeDeviceInstaller::instanceId(DEVINST node, std::wstring& id)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return ERROR_NO_SUCH_DEVINST;
    id = it->second.instanceId;
    return NO_ERROR;
}

uint32_t FakeDeviceInstaller::parent(DEVINST node, DEVINST& parentNode)
{
    auto it = m_nodes.find(node);
    // A parent of 0 marks a node at the top. This call and nodeStatus answer with CR_ codes, while
    // the other node calls use ERROR_ codes.
    if (it == m_nodes.end() || it->second.parent == 0)
        return CR_NO_SUCH_DEVNODE;
    parentNode = it->second.parent;
    return CR_SUCCESS;
}

uint32_t FakeDeviceInstaller::nodeStatus(DEVINST node, uint32_t& status, uint32_t& problem)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end() || !it->second.present)
        return CR_NO_SUCH_DEVINST;
    status = it->second.status;
    problem = 0;
    return CR_SUCCESS;
}

uint32_t FakeDeviceInstaller::getProperty(DEVINST node, uint32_t property, Value& value)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return ERROR_NO_SUCH_DEVINST;
    auto p = it->second.properties.find(property);
    if (p == it->second.properties.end())
        return ERROR_INVALID_DATA;
    value = p->second;
    return NO_ERROR;
}

uint32_t FakeDeviceInstaller::setProperty(DEVINST node, uint32_t property, const Value* value)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return ERROR_NO_SUCH_DEVINST;
    // Checked before anything changes, so a refused write keeps the old value. Deletions are
    // refused in the same way.
    if (failPropertyWrites.count(property))
        return ERROR_ACCESS_DENIED;
    // A null value deletes the property, and deleting one that is not there also succeeds.
    if (value)
        it->second.properties[property] = *value;
    else
        it->second.properties.erase(property);
    return NO_ERROR;
}

uint32_t FakeDeviceInstaller::getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                                Value& value)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return ERROR_NO_SUCH_DEVINST;
    auto v = it->second.deviceKey.find(keyName(subkey, name));
    if (v == it->second.deviceKey.end())
        return ERROR_FILE_NOT_FOUND;
    value = v->second;
    return NO_ERROR;
}

uint32_t FakeDeviceInstaller::setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                                const Value& value)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return ERROR_NO_SUCH_DEVINST;
    it->second.deviceKey[keyName(subkey, name)] = value;
    return NO_ERROR;
}

uint32_t FakeDeviceInstaller::deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name)
{
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return ERROR_NO_SUCH_DEVINST;
    // erase returns the number of entries removed, so a second delete of the same value reports
    // ERROR_FILE_NOT_FOUND.
    return it->second.deviceKey.erase(keyName(subkey, name)) ? NO_ERROR : ERROR_FILE_NOT_FOUND;
}

uint32_t FakeDeviceInstaller::changeState(DEVINST node, uint32_t stateChange, uint32_t, uint32_t, uint32_t& flags)
{
    if (!m_nodes.count(node))
        return ERROR_NO_SUCH_DEVINST;
    stateChanges.push_back({node, stateChange});
    flags = 0;
    // Counts down per call: with 2, the first two changes ask for a reboot and the third does not.
    // The node's own status is left alone.
    if (needRebootChanges > 0) {
        --needRebootChanges;
        flags = DI_NEEDREBOOT;
    }
    return NO_ERROR;
}

// Plays the part of the system calling a class installer: it builds a set holding the one device,
// hands it to the co-installer and returns that result. The node must exist, since at() throws
// otherwise.
uint32_t FakeDeviceInstaller::callClassInstaller(uint32_t dif, DEVINST node, uint32_t stateChange)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList();
    SP_DEVINFO_DATA element;
    SetupDiOpenDeviceInfoW(set, m_nodes.at(node).instanceId, &element);
    // The parameters have to be attached before the co-installer runs, so that it can read the
    // requested state change from the set.
    if (dif == DIF_PROPERTYCHANGE) {
        SP_PROPCHANGE_PARAMS params;
        params.StateChange = stateChange;
        params.Scope = DICS_FLAG_GLOBAL;
        SetupDiSetClassInstallParamsW(set, &element, &params);
    }
    uint32_t result = coInstaller ? coInstaller(dif, set, &element) : NO_ERROR;
    // The default action follows only when the co-installer returned NO_ERROR. Any other code,
    // even one that is no failure, skips it.
    if (dif == DIF_PROPERTYCHANGE && result == NO_ERROR)
        SetupDiChangeState(set, &element);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

uint32_t FakeDeviceInstaller::startDriver(const std::wstring& service)
{
    driverStarts.push_back(service);
    // insert reports true only for a new name, so the second start of a running driver gives
    // ERROR_SERVICE_ALREADY_RUNNING. The attempt is recorded either way.
    return runningDrivers.insert(service).second ? NO_ERROR : ERROR_SERVICE_ALREADY_RUNNING;
}

uint32_t FakeDeviceInstaller::stopDriver(const std::wstring& service)
{
    if (!runningDrivers.count(service))
        return ERROR_SERVICE_NOT_ACTIVE;
    // Looks at the filters of every node, present or not. A driver can be stopped only after its
    // name is gone from all of them.
    for (const auto& [id, n] : m_nodes)
        for (const auto& f : upperFilters(id))
            if (lower(f) == lower(service))
                return 1052; // ERROR_INVALID_SERVICE_CONTROL: the driver filters a disk
    runningDrivers.erase(service);
    return NO_ERROR;
}

uint32_t FakeDeviceInstaller::driverState(const std::wstring& service, uint32_t& state)
{
    state = runningDrivers.count(service) ? 4 : 1;
    return NO_ERROR;
}

// Splits the path into a fixed prefix and a device object name: \\.\TELMUDRV\Device\00000066
// leaves \Device\00000066. The attempt is recorded before any check, so failed opens show up too.
uint32_t FakeDeviceInstaller::openDevice(const std::wstring& path, uint64_t& handle)
{
    opens.push_back(path);
    const std::wstring prefix = L"\\\\.\\TELMUDRV";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return ERROR_FILE_NOT_FOUND;
    const std::wstring pdo = path.substr(prefix.size());
    for (auto& [id, n] : m_nodes) {
        auto p = n.properties.find(SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
        if (!n.disk || p == n.properties.end() || *p->second.asString() != pdo)
            continue;
        // A preset error comes first and does not use up the not-found count.
        if (n.disk->openError)
            return *n.disk->openError;
        // With a count of 2, the first two opens fail and the third gets a handle, which lets a
        // test exercise a caller's retries.
        if (m_notFoundLeft[id] > 0) {
            --m_notFoundLeft[id];
            return ERROR_FILE_NOT_FOUND;
        }
        handle = m_nextHandle++;
        // A new handle starts with method 0, whatever was chosen on another handle of the same
        // disk.
        m_handles[handle] = {id, 0};
        return NO_ERROR;
    }
    return ERROR_FILE_NOT_FOUND;
}

// On entry the size of out is the caller's capacity; on success out is resized to the answer. The
// method is passed by reference, so a choice made in one call decides whether later calls work.
uint32_t fakeTelmuControl(const FakeDisk& disk, uint32_t& method, uint32_t code, const std::vector<uint8_t>& in,
                          std::vector<uint8_t>& out, std::vector<std::string>& requests)
{
    if (code == kIoctlMethod) {
        if (in.size() < 4)
            return ERROR_INSUFFICIENT_BUFFER;
        // Puts four bytes together, lowest first: 41 42 43 00 in hex gives 0x00434241. The last
        // byte is widened to unsigned first, since shifting an int of 0x80 or more by 24 would
        // reach the sign bit.
        uint32_t tag = in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
        requests.push_back("METHOD " + tagLetters(tag));
        // The request is already logged, so a test sees the refused attempt. The method chosen
        // earlier stays in force.
        if (disk.refuseMethod)
            return ERROR_INVALID_PARAMETER;
        method = tag;
        out.clear();
        return NO_ERROR;
    }
    const bool works = disk.workingMethods.count(method) != 0;
    if (code == kIoctlDeduce) {
        requests.push_back("DEDUCE");
        if (out.size() < 4)
            return ERROR_INSUFFICIENT_BUFFER;
        if (!works)
            return 121; // ERROR_SEM_TIMEOUT: the chip never answered the knock
        out.resize(4);
        std::fill(out.begin(), out.end(), 0);
        return NO_ERROR;
    }
    if (code == kIoctlCommand) {
        requests.push_back("COMMAND");
        if (!works)
            return 121;
        // The disk decides the length of the answer, so a test can ask for a short one. The writes
        // below check that length first.
        std::vector<uint8_t> answer(disk.identifyBytes, 0);
        if (answer.size() > 1)
            answer[1] = disk.identifySts;
        // Writes a field of fixed width, filled up with spaces, and stops at the end of a short
        // answer. Text longer than the width is cut. The first field covers bytes 36 to 75, so the
        // next can start at 76.
        auto put = [&](size_t at, const std::string& text, size_t width) {
            for (size_t i = 0; i < width && at + i < answer.size(); ++i)
                answer[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        };
        if (answer.size() > 11) {
            answer[4] = 0x21;
            answer[5] = 0x05; // chip 0x0521: model 0x052, revision 1
            answer[6] = 1;
            answer[7] = 0x25;
        }
        put(36, disk.model, 40);
        put(76, disk.second, 20);
        // The whole answer must fit. If it does not, out keeps its old content and size instead of
        // receiving a part.
        if (answer.size() > out.size())
            return ERROR_INSUFFICIENT_BUFFER;
        out = answer;
        return NO_ERROR;
    }
    // Codes other than the three above leave no entry in the request log.
    return ERROR_INVALID_FUNCTION;
}

uint32_t FakeDeviceInstaller::deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                                            std::vector<uint8_t>& out)
{
    auto h = m_handles.find(handle);
    if (h == m_handles.end())
        return ERROR_INVALID_HANDLE;
    // Passes the method stored with the handle itself, not a copy, so a METHOD request lasts until
    // the handle is closed.
    return fakeTelmuControl(*m_nodes.at(h->second.node).disk, h->second.method, code, in, out, requests);
}

// After this, requests on the handle give ERROR_INVALID_HANDLE. An unknown handle is ignored.
void FakeDeviceInstaller::closeDevice(uint64_t handle) { m_handles.erase(handle); }

uint32_t FakeDeviceInstaller::installInf(const std::wstring& infPath)
{
    // Recorded even when installError makes the call fail.
    installedInfs.push_back(infPath);
    return installError;
}

void FakeDeviceInstaller::windowsVersion(uint32_t& major, uint32_t& minor, uint32_t& build, std::wstring& servicePack)
{
    // Tests can set the major and minor numbers; the build and service pack stay fixed, whatever
    // those are.
    major = windowsMajor;
    minor = windowsMinor;
    build = 7601;
    servicePack = L"Service Pack 1";
}

} // namespace nsh::test
