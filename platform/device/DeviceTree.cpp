// Device-tree queries answered by the simulated machine; device instance numbers are kept in a
// process-wide table.
#include "platform/device/DeviceTree.h"

#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/text/Utf8.h"

#include <cwctype>
#include <map>
#include <mutex>

namespace nsh::device {

using nlohmann::json;

namespace {

// Numbers start well above the small values that callers use as markers.
constexpr DevInst kFirstDevInst = 0x1000;

// Gives numbers by position: ids[n] belongs to kFirstDevInst + n. Entries are only ever appended,
// so a number keeps its meaning. byKey holds the upper-case form for lookups, ids the spelling
// first seen, and both change together under the mutex.
struct DevInstTable {
    std::mutex mutex;
    std::map<std::wstring, DevInst> byKey;
    std::vector<std::wstring> ids;
};

DevInstTable& table()
{
    static DevInstTable instance;
    return instance;
}

std::wstring upper(std::wstring_view text)
{
    std::wstring result(text);
    for (auto& c : result)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return result;
}

// Turns the number back into its identifier and asks the machine about it. The table's lock is
// released before the query, so a slow answer does not hold up other lookups.
bool queryNode(DevInst devInst, json& reply)
{
    std::wstring id;
    if (!deviceInstanceId(devInst, id))
        return false;
    if (!simulatorQuery(json{{"op", "node"}, {"instance", text::toUtf8(id)}}, reply))
        return false;
    bool ok = false;
    return wire::getBool(reply, "ok", ok) && ok;
}

} // namespace

DevInst devInstOf(std::wstring_view instanceId)
{
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::wstring key = upper(instanceId);
    auto it = t.byKey.find(key);
    if (it != t.byKey.end())
        return it->second;
    // Taken before the append: the first identifier gets 0x1000, the third 0x1002.
    DevInst number = kFirstDevInst + static_cast<DevInst>(t.ids.size());
    t.ids.emplace_back(instanceId);
    t.byKey.emplace(std::move(key), number);
    return number;
}

bool deviceInstanceId(DevInst devInst, std::wstring& instanceId)
{
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The lower bound is tested first because the unsigned subtraction would wrap below it. With
    // two identifiers stored, 0x1001 passes and 0x1002 fails.
    if (devInst < kFirstDevInst || devInst - kFirstDevInst >= t.ids.size())
        return false;
    instanceId = t.ids[devInst - kFirstDevInst];
    return true;
}

DeviceInfoSet DeviceInfoSet::presentInterfaces(std::wstring_view interfaceClass)
{
    // The set turns valid only after the last entry is read, so one bad entry makes interfaceAt
    // refuse the earlier ones too. An empty list still gives a valid set.
    DeviceInfoSet set;
    json reply;
    if (!simulatorQuery(json{{"op", "interfaces"}, {"class", text::toUtf8(interfaceClass)}}, reply))
        return set;
    bool ok = false;
    auto list = reply.find("interfaces");
    if (!wire::getBool(reply, "ok", ok) || !ok || list == reply.end() || !list->is_array())
        return set;
    for (const auto& entry : *list) {
        std::string path, instance;
        if (!entry.is_object() || !wire::getString(entry, "path", path) || !wire::getString(entry, "instance", instance))
            return set;
        set.m_interfaces.push_back({text::fromUtf8Lenient(path), devInstOf(text::fromUtf8Lenient(instance))});
    }
    set.m_valid = true;
    return set;
}

bool DeviceInfoSet::interfaceAt(size_t index, DeviceInterface& out) const
{
    if (!m_valid || index >= m_interfaces.size())
        return false;
    out = m_interfaces[index];
    return true;
}

bool parentDevice(DevInst devInst, DevInst& parent)
{
    json reply;
    std::string id;
    // An empty parent fails here, before devInstOf could give the empty identifier a number.
    if (!queryNode(devInst, reply) || !wire::getString(reply, "parent", id) || id.empty())
        return false;
    parent = devInstOf(text::fromUtf8Lenient(id));
    return true;
}

bool deviceProperty(DevInst devInst, DeviceProperty property, std::wstring& value)
{
    json reply;
    std::string text;
    // Every value but PhysicalDeviceObjectName reads friendlyName, so a new property needs its own
    // case here.
    const char* key = property == DeviceProperty::PhysicalDeviceObjectName ? "pdoName" : "friendlyName";
    if (!queryNode(devInst, reply) || !wire::getString(reply, key, text))
        return false;
    value = text::fromUtf8Lenient(text);
    return true;
}

} // namespace nsh::device
