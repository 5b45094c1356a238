// Control requests over the machine's socket.
#include "simulator/SimulatorControl.h"

#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/paths/RuntimePaths.h"
#include "simulator/MachineFile.h"

namespace nsh::simulator {

using nlohmann::json;

bool simulatorCommand(const json& request, json& reply, std::string& error)
{
    device::SimulatorConnection connection;
    if (!connection.connect()) {
        error = "no machine is running at " + paths::simulatorSocket().string();
        return false;
    }
    if (!connection.request(request, reply)) {
        error = "the machine did not answer";
        return false;
    }
    bool ok = false;
    if (!device::wire::getBool(reply, "ok", ok) || !ok) {
        if (!device::wire::getString(reply, "message", error))
            error = "the machine refused the request";
        return false;
    }
    return true;
}

static bool simple(const json& request, std::string& error)
{
    json reply;
    return simulatorCommand(request, reply, error);
}

bool plugDrive(const std::string& name, std::string& error)
{
    return simple(json{{"op", "plug"}, {"name", name}}, error);
}

bool unplugDrive(const std::string& name, std::string& error)
{
    return simple(json{{"op", "unplug"}, {"name", name}}, error);
}

bool pressButton(const std::string& name, double holdSeconds, std::string& error)
{
    return simple(json{{"op", "press"}, {"name", name}, {"hold", holdSeconds}}, error);
}

bool changeSession(const std::string& action, std::string& error)
{
    return simple(json{{"op", "session"}, {"action", action}}, error);
}

bool injectFault(const Fault& fault, std::string& error)
{
    return simple(json{{"op", "fault"}, {"fault", faultToJson(fault)}}, error);
}

bool clearFaults(std::string& error)
{
    return simple(json{{"op", "clearFaults"}}, error);
}

bool setVolumesInUse(const std::string& name, bool inUse, std::string& error)
{
    return simple(json{{"op", "inUse"}, {"name", name}, {"inUse", inUse}}, error);
}

bool writeDriveMedia(const std::string& name, const MediaDescription& media, std::string& error)
{
    return simple(json{{"op", "media"}, {"name", name}, {"media", mediaToJson(media)}}, error);
}

bool machineStatus(json& status, std::string& error)
{
    json reply;
    if (!simulatorCommand(json{{"op", "status"}}, reply, error))
        return false;
    status = reply["machine"];
    return true;
}

} // namespace nsh::simulator
