// Setup calls carried to the machine's device installer.
#include "platform/setup/RemoteDeviceInstaller.h"

#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/setup/SetupWire.h"
#include "platform/text/Utf8.h"

#include <cstdio>
#include <unistd.h>

namespace nsh::setup {

using nlohmann::json;
using registry::Value;
namespace dw = device::wire;

namespace {

// Implements the device installer host by turning nearly every method into one JSON request and
// decoding its reply. The methods pass their arguments to call(), which labels the request, sends
// it through the transport and extracts the error number; result fields are read only after that
// number is zero. Text crosses as UTF-8 and is converted back to wide strings on return. Debug
// output and sleeping are handled in this process and send nothing. The object holds just the
// transport and the trace flag, so device handles and driver states are the other side's to keep.
std::string utf8(const std::wstring& text) { return text::toUtf8(text); }

} // namespace

RemoteDeviceInstaller::RemoteDeviceInstaller(Transport transport, bool traceToStandardError)
    : m_transport(std::move(transport)), m_trace(traceToStandardError)
{
    // An empty transport would throw when called, so the simulator's query takes its place; a
    // caller can pass its own function to answer requests without a simulator.
    if (!m_transport)
        m_transport = [](const json& request, json& reply) { return device::simulatorQuery(request, reply); };
}

// Arguments come by value because the two routing fields are added to them here; a method must not
// use "op" or "call" for fields of its own. The result is the reply's error number, where 0 means
// success.
uint32_t RemoteDeviceInstaller::call(const char* name, json arguments, json& reply)
{
    arguments["op"] = "setup";
    arguments["call"] = name;
    reply = json();
    uint32_t error = 0;
    // A failed transport, a reply that is no object and a missing error number all become
    // ERROR_GEN_FAILURE, so a reply without "error" never passes for success.
    if (!m_transport(arguments, reply) || !reply.is_object() || !dw::getU32(reply, "error", error))
        return ERROR_GEN_FAILURE;
    return error;
}

uint32_t RemoteDeviceInstaller::classDevices(const std::wstring& classGuid, bool presentOnly,
                                             std::vector<DEVINST>& nodes)
{
    json reply;
    uint32_t error = call("classDevices", {{"classGuid", utf8(classGuid)}, {"presentOnly", presentOnly}}, reply);
    if (error)
        return error;
    if (!reply.contains("nodes") || !reply["nodes"].is_array())
        return ERROR_GEN_FAILURE;
    for (const auto& n : reply["nodes"]) {
        // The range is checked on the 64-bit value before narrowing: 4294967296 would otherwise
        // turn into node 0. Negative numbers and fractions fail the unsigned test.
        if (!n.is_number_unsigned() || n.get<uint64_t>() > UINT32_MAX)
            return ERROR_GEN_FAILURE;
        // Nodes are appended, so what the caller's vector already held stays in front.
        nodes.push_back(n.get<uint32_t>());
    }
    return NO_ERROR;
}

uint32_t RemoteDeviceInstaller::locate(const std::wstring& instanceId, DEVINST& node)
{
    json reply;
    uint32_t error = call("locate", {{"instanceId", utf8(instanceId)}}, reply);
    if (!error && !dw::getU32(reply, "node", node))
        return ERROR_GEN_FAILURE;
    return error;
}

uint32_t RemoteDeviceInstaller::instanceId(DEVINST node, std::wstring& id)
{
    json reply;
    uint32_t error = call("instanceId", {{"node", node}}, reply);
    std::string text;
    if (!error && !dw::getString(reply, "instanceId", text))
        return ERROR_GEN_FAILURE;
    // Runs after a reported error too, where text is still empty, and so clears the caller's id.
    id = text::fromUtf8Lenient(text);
    return error;
}

uint32_t RemoteDeviceInstaller::parent(DEVINST node, DEVINST& parentNode)
{
    json reply;
    uint32_t error = call("parent", {{"node", node}}, reply);
    // This method answers in CR_ codes, a numbering separate from the ERROR_ one. The general
    // failure that call() makes up for a broken exchange is therefore translated, while other
    // codes from the far side pass unchanged.
    if (error == ERROR_GEN_FAILURE)
        return CR_NO_SUCH_DEVNODE;
    if (!error && !dw::getU32(reply, "parent", parentNode))
        return CR_NO_SUCH_DEVNODE;
    return error;
}

uint32_t RemoteDeviceInstaller::nodeStatus(DEVINST node, uint32_t& status, uint32_t& problem)
{
    json reply;
    uint32_t error = call("nodeStatus", {{"node", node}}, reply);
    if (error == ERROR_GEN_FAILURE)
        return CR_NO_SUCH_DEVINST;
    // As in parent(), a failed exchange or an incomplete answer is reported as an unknown node.
    // Both numbers are required.
    if (!error && (!dw::getU32(reply, "status", status) || !dw::getU32(reply, "problem", problem)))
        return CR_NO_SUCH_DEVINST;
    return error;
}

uint32_t RemoteDeviceInstaller::getProperty(DEVINST node, uint32_t property, Value& value)
{
    json reply;
    uint32_t error = call("getProperty", {{"node", node}, {"property", property}}, reply);
    if (error)
        return error;
    // A missing field and a value that cannot be decoded both end as an empty optional, so one
    // test covers them and the caller's value is replaced only by a complete one.
    auto decoded = reply.contains("value") ? wire::decodeValue(reply["value"]) : std::nullopt;
    if (!decoded)
        return ERROR_GEN_FAILURE;
    value = std::move(*decoded);
    return NO_ERROR;
}

uint32_t RemoteDeviceInstaller::setProperty(DEVINST node, uint32_t property, const Value* value)
{
    json arguments{{"node", node}, {"property", property}};
    // Leaving the field out is how removal is expressed: a null pointer sends no "value" at all,
    // which differs from sending an empty value.
    if (value)
        arguments["value"] = wire::encodeValue(*value);
    json reply;
    return call("setProperty", arguments, reply);
}

uint32_t RemoteDeviceInstaller::getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                                  Value& value)
{
    json reply;
    uint32_t error = call("getDeviceKeyValue", {{"node", node}, {"subkey", utf8(subkey)}, {"name", utf8(name)}}, reply);
    if (error)
        return error;
    auto decoded = reply.contains("value") ? wire::decodeValue(reply["value"]) : std::nullopt;
    if (!decoded)
        return ERROR_GEN_FAILURE;
    value = std::move(*decoded);
    return NO_ERROR;
}

uint32_t RemoteDeviceInstaller::setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                                  const Value& value)
{
    json reply;
    return call("setDeviceKeyValue",
                {{"node", node}, {"subkey", utf8(subkey)}, {"name", utf8(name)}, {"value", wire::encodeValue(value)}},
                reply);
}

uint32_t RemoteDeviceInstaller::deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey,
                                                     const std::wstring& name)
{
    json reply;
    return call("deleteDeviceKeyValue", {{"node", node}, {"subkey", utf8(subkey)}, {"name", utf8(name)}}, reply);
}

uint32_t RemoteDeviceInstaller::changeState(DEVINST node, uint32_t stateChange, uint32_t scope, uint32_t hwProfile,
                                            uint32_t& flags)
{
    json reply;
    uint32_t error = call("changeState",
                          {{"node", node}, {"stateChange", stateChange}, {"scope", scope}, {"hwProfile", hwProfile}},
                          reply);
    // Cleared first so that a failed change does not leave the caller with restart flags from an
    // earlier one.
    flags = 0;
    if (!error && !dw::getU32(reply, "flags", flags))
        return ERROR_GEN_FAILURE;
    return error;
}

void RemoteDeviceInstaller::promptReboot()
{
    json reply;
    // The interface returns nothing here, so a failed exchange goes unreported.
    call("promptReboot", json::object(), reply);
}

uint32_t RemoteDeviceInstaller::startDriver(const std::wstring& service)
{
    json reply;
    return call("startDriver", {{"service", utf8(service)}}, reply);
}

uint32_t RemoteDeviceInstaller::stopDriver(const std::wstring& service)
{
    json reply;
    return call("stopDriver", {{"service", utf8(service)}}, reply);
}

uint32_t RemoteDeviceInstaller::driverState(const std::wstring& service, uint32_t& state)
{
    json reply;
    uint32_t error = call("driverState", {{"service", utf8(service)}}, reply);
    if (!error && !dw::getU32(reply, "state", state))
        return ERROR_GEN_FAILURE;
    return error;
}

uint32_t RemoteDeviceInstaller::openDevice(const std::wstring& path, uint64_t& handle)
{
    json reply;
    uint32_t error = call("openDevice", {{"path", utf8(path)}}, reply);
    // Zero is not accepted as a handle, even when the reply reports success.
    if (!error && (!dw::getU64(reply, "handle", handle) || handle == 0))
        return ERROR_GEN_FAILURE;
    return error;
}

uint32_t RemoteDeviceInstaller::deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                                              std::vector<uint8_t>& out)
{
    json reply;
    // The size of out on entry is the caller's output length. It is taken now because it goes into
    // the request and is needed again to decode the answer.
    const size_t outSize = out.size();
    uint32_t error = call("deviceControl",
                          {{"handle", handle}, {"code", code}, {"in", dw::toHex(in)}, {"outSize", outSize}}, reply);
    if (error)
        return error;
    std::vector<uint8_t> answer;
    if (!dw::getBytes(reply, "out", outSize, answer))
        return ERROR_GEN_FAILURE;
    // Replaced only after decoding succeeded, so a failure leaves the caller's buffer and its size
    // alone. With 16 bytes offered and 4 answered, out ends up 4 bytes long.
    out = std::move(answer);
    return NO_ERROR;
}

void RemoteDeviceInstaller::closeDevice(uint64_t handle)
{
    json reply;
    call("closeDevice", {{"handle", handle}}, reply);
}

uint32_t RemoteDeviceInstaller::installInf(const std::wstring& infPath)
{
    json reply;
    return call("installInf", {{"path", utf8(infPath)}}, reply);
}

void RemoteDeviceInstaller::windowsVersion(uint32_t& major, uint32_t& minor, uint32_t& build, std::wstring& servicePack)
{
    json reply;
    std::string pack;
    // The fields are read in turn and the first failure replaces all four values, so a reply that
    // has "major" but lacks "build" yields 6.1.7601 with no service pack, not a mixture of both.
    if (call("system", json::object(), reply) || !dw::getU32(reply, "major", major) ||
        !dw::getU32(reply, "minor", minor) || !dw::getU32(reply, "build", build) ||
        !dw::getString(reply, "servicePack", pack)) {
        major = 6;
        minor = 1;
        build = 7601;
        pack.clear();
    }
    servicePack = text::fromUtf8Lenient(pack);
}

uint16_t RemoteDeviceInstaller::nativeArchitecture()
{
    json reply;
    uint32_t architecture = PROCESSOR_ARCHITECTURE_AMD64;
    // The limit is tested before the cast: 65536 would be cut to 0 and name a different
    // architecture. Anything unusable falls back to AMD64.
    if (call("system", json::object(), reply) || !dw::getU32(reply, "architecture", architecture) ||
        architecture > UINT16_MAX)
        architecture = PROCESSOR_ARCHITECTURE_AMD64;
    return static_cast<uint16_t>(architecture);
}

std::wstring RemoteDeviceInstaller::windowsDirectory()
{
    json reply;
    std::string folder;
    // An empty string tells the caller that the folder is unknown; no default path is made up.
    if (call("system", json::object(), reply) || !dw::getString(reply, "windowsDirectory", folder))
        return {};
    return text::fromUtf8Lenient(folder);
}

void RemoteDeviceInstaller::debugOutput(const std::wstring& text)
{
    // The text is written as it comes, with no line break added; without the trace flag it is
    // dropped.
    if (m_trace)
        std::fputs(text::toUtf8(text).c_str(), stderr);
}

// usleep counts microseconds, so 50 milliseconds become 50000. It blocks the calling thread.
void RemoteDeviceInstaller::sleep(uint32_t milliseconds) { ::usleep(milliseconds * 1000); }

} // namespace nsh::setup
