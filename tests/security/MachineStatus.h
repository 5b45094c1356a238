// Reading one drive of the simulated machine's status in the security tests.
#pragma once

#include "simulator/TestMachine.h"

#include <string>
#include <vector>

namespace nsh::test {

inline nlohmann::json machineDrive(TestMachine& machine, const std::string& name)
{
    nlohmann::json status = machine.machine().status();
    for (const auto& d : status["drives"])
        if (d["name"] == name)
            return d;
    return nlohmann::json();
}

inline std::vector<std::string> volumeLabels(TestMachine& machine, const std::string& name)
{
    std::vector<std::string> result;
    nlohmann::json volumes = machineDrive(machine, name)["volumes"];
    for (const auto& v : volumes)
        result.push_back(v["label"].get<std::string>());
    return result;
}

} // namespace nsh::test
