// Setup requests from outside the machine.
#include "simulator/setup/SetupRequestHandler.h"

#include "platform/device/SimulatorWire.h"
#include "platform/setup/SetupWire.h"
#include "platform/text/Utf8.h"

namespace nsh::simulator::setup {

using nlohmann::json;
using namespace nsh::setup;
namespace dw = nsh::device::wire;

namespace {

// Turns JSON setup requests into calls on the installer host and packs the results back into JSON.
// The administrator check comes before any field is read, then the call name selects a branch that
// reads its arguments, calls the host and answers with an "error" code plus any results. A call
// that is unknown, or whose arguments fail the branch's condition, falls through to
// ERROR_INVALID_PARAMETER at the end.
constexpr size_t kMaxText = 4096;
// Bounds the input bytes and the requested output size separately, so a request can't make the
// handler allocate an output buffer of arbitrary size.
constexpr uint32_t kMaxControlBytes = 64 * 1024;

json answer(uint32_t error) { return json{{"error", error}}; }

// The limit applies to the UTF-8 bytes before conversion, not to characters. On failure value is
// left untouched.
bool text(const json& request, const char* key, std::wstring& value)
{
    std::string raw;
    if (!dw::getString(request, key, raw) || raw.size() > kMaxText)
        return false;
    value = nsh::text::fromUtf8Lenient(raw);
    return true;
}

} // namespace

json handleSetupRequest(DeviceInstallerHost& host, const json& request, bool callerIsAdministrator)
{
    if (!callerIsAdministrator)
        return answer(ERROR_ACCESS_DENIED);
    std::string call;
    if (!dw::getString(request, "call", call))
        return answer(ERROR_INVALID_PARAMETER);
    const json bad = answer(ERROR_INVALID_PARAMETER);
    uint32_t node = 0;
    // Read once for all calls, but only those that work on a node test haveNode; "locate" or
    // "system" succeed without it.
    const bool haveNode = dw::getU32(request, "node", node);
    std::wstring a, b;

    if (call == "classDevices") {
        bool presentOnly = false;
        if (!text(request, "classGuid", a) || !dw::getBool(request, "presentOnly", presentOnly))
            return bad;
        std::vector<DEVINST> nodes;
        uint32_t error = host.classDevices(a, presentOnly, nodes);
        json reply = answer(error);
        // The list is sent even with an error, so a caller must look at "error" before using it.
        reply["nodes"] = nodes;
        return reply;
    }
    if (call == "locate") {
        if (!text(request, "instanceId", a))
            return bad;
        DEVINST found = 0;
        json reply = answer(host.locate(a, found));
        reply["node"] = found;
        return reply;
    }
    if (call == "instanceId" && haveNode) {
        json reply = answer(host.instanceId(node, a));
        reply["instanceId"] = nsh::text::toUtf8(a);
        return reply;
    }
    if (call == "parent" && haveNode) {
        DEVINST p = 0;
        json reply = answer(host.parent(node, p));
        reply["parent"] = p;
        return reply;
    }
    if (call == "nodeStatus" && haveNode) {
        uint32_t status = 0, problem = 0;
        json reply = answer(host.nodeStatus(node, status, problem));
        reply["status"] = status;
        reply["problem"] = problem;
        return reply;
    }
    uint32_t property = 0;
    if (call == "getProperty" && haveNode && dw::getU32(request, "property", property)) {
        registry::Value value;
        uint32_t error = host.getProperty(node, property, value);
        json reply = answer(error);
        // The value is encoded only on success; after an error the reply has no "value" key at
        // all.
        if (!error)
            reply["value"] = wire::encodeValue(value);
        return reply;
    }
    if (call == "setProperty" && haveNode && dw::getU32(request, "property", property)) {
        // Leaving out "value" asks for the property's removal, passed on as a null pointer. A
        // value that is there but can't be decoded is refused instead, so a malformed request
        // doesn't delete anything.
        if (!request.contains("value"))
            return answer(host.setProperty(node, property, nullptr));
        auto value = wire::decodeValue(request["value"]);
        return value ? answer(host.setProperty(node, property, &*value)) : bad;
    }
    // The three calls share their arguments, with a as the subkey and b as the value name. Unlike
    // setProperty, a set without "value" is an error here, since deletion has its own call.
    if ((call == "getDeviceKeyValue" || call == "setDeviceKeyValue" || call == "deleteDeviceKeyValue") && haveNode &&
        text(request, "subkey", a) && text(request, "name", b)) {
        if (call == "deleteDeviceKeyValue")
            return answer(host.deleteDeviceKeyValue(node, a, b));
        if (call == "setDeviceKeyValue") {
            auto value = request.contains("value") ? wire::decodeValue(request["value"]) : std::nullopt;
            return value ? answer(host.setDeviceKeyValue(node, a, b, *value)) : bad;
        }
        registry::Value value;
        uint32_t error = host.getDeviceKeyValue(node, a, b, value);
        json reply = answer(error);
        if (!error)
            reply["value"] = wire::encodeValue(value);
        return reply;
    }
    if (call == "changeState" && haveNode) {
        uint32_t stateChange = 0, scope = 0, profile = 0, flags = 0;
        if (!dw::getU32(request, "stateChange", stateChange) || !dw::getU32(request, "scope", scope) ||
            !dw::getU32(request, "hwProfile", profile))
            return bad;
        // The host fills flags during the call, so the reply is built in this order: first the
        // call, then the flags.
        json reply = answer(host.changeState(node, stateChange, scope, profile, flags));
        reply["flags"] = flags;
        return reply;
    }
    if (call == "promptReboot") {
        host.promptReboot();
        return answer(NO_ERROR);
    }
    if ((call == "startDriver" || call == "stopDriver" || call == "driverState") && text(request, "service", a)) {
        if (call == "startDriver")
            return answer(host.startDriver(a));
        if (call == "stopDriver")
            return answer(host.stopDriver(a));
        uint32_t state = 0;
        json reply = answer(host.driverState(a, state));
        reply["state"] = state;
        return reply;
    }
    if (call == "openDevice" && text(request, "path", a)) {
        uint64_t handle = 0;
        json reply = answer(host.openDevice(a, handle));
        reply["handle"] = handle;
        return reply;
    }
    uint64_t handle = 0;
    if (call == "deviceControl" && dw::getU64(request, "handle", handle)) {
        uint32_t code = 0, outSize = 0;
        std::vector<uint8_t> in;
        if (!dw::getU32(request, "code", code) || !dw::getU32(request, "outSize", outSize) ||
            outSize > kMaxControlBytes || !dw::getBytes(request, "in", kMaxControlBytes, in))
            return bad;
        // The vector's size tells the host how much room the caller offers. With an outSize of 16
        // the host gets 16 zero bytes to fill or replace.
        std::vector<uint8_t> out(outSize);
        uint32_t error = host.deviceControl(handle, code, in, out);
        // The host may hand back a vector of another length. A longer one is cut to what the
        // caller asked for, and a shorter one is sent as it is.
        if (out.size() > outSize)
            out.resize(outSize);
        json reply = answer(error);
        reply["out"] = dw::toHex(out);
        return reply;
    }
    // closeDevice reports no result, so the answer is NO_ERROR whatever the handle was.
    if (call == "closeDevice" && dw::getU64(request, "handle", handle)) {
        host.closeDevice(handle);
        return answer(NO_ERROR);
    }
    if (call == "installInf" && text(request, "path", a))
        return answer(host.installInf(a));
    if (call == "system") {
        uint32_t major = 0, minor = 0, build = 0;
        std::wstring pack;
        host.windowsVersion(major, minor, build, pack);
        json reply = answer(NO_ERROR);
        reply["major"] = major;
        reply["minor"] = minor;
        reply["build"] = build;
        reply["servicePack"] = nsh::text::toUtf8(pack);
        reply["architecture"] = host.nativeArchitecture();
        reply["windowsDirectory"] = nsh::text::toUtf8(host.windowsDirectory());
        return reply;
    }
    // Also reached by known calls whose node, handle or text argument was missing or unreadable,
    // so this error does not by itself mean that the call name is unknown.
    return bad;
}

} // namespace nsh::simulator::setup
