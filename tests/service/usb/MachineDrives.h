// The default machine's drives as the USB tests reach them: a drive's status and disk path, and
// the hooks of its firmware model armed for its next commands.
#pragma once

#include "simulator/Machine.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace usbtest {

inline nlohmann::json driveStatus(nsh::simulator::Machine& machine, const std::string& name)
{
    nlohmann::json status = machine.status();
    for (const auto& d : status["drives"])
        if (d["name"] == name)
            return d;
    return {};
}

// UPPER: as the device controller hands a path on.
inline std::string diskPathOf(nsh::simulator::Machine& machine, const std::string& name, bool upper = false)
{
    nlohmann::json drive = driveStatus(machine, name);
    std::string path = drive.is_object() && drive["diskPath"].is_string() ? drive["diskPath"].get<std::string>() : "";
    if (upper)
        std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
    return path;
}

inline void armFirmwareFault(nsh::simulator::Machine& machine, const std::string& drive, const std::string& hook,
                             int times = 1)
{
    nsh::simulator::Fault fault;
    fault.drive = drive;
    fault.firmware = hook;
    fault.times = times;
    machine.addFault(fault);
}

} // namespace usbtest
