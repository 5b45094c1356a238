// A machine file of many drives whose buttons the service polls, for the benchmarks that need more
// drives than a stored machine holds.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kindstest {

// A machine of the system disk and COUNT drives whose buttons the service polls: the kinds of
// SIXTEEN_BUTTONS (the sixteen-button machine file: zephyr, combo with a button, k7 on eSATA) in
// turn, each with a name ("zephyr-N", "combo-button-N", "k7-N", N from 1) and serial of its own.
// Written into FOLDER.
inline std::filesystem::path machineOfButtonDrives(size_t count, const std::filesystem::path& sixteenButtons,
                                                   const std::filesystem::path& folder)
{
    std::ifstream in(sixteenButtons);
    nlohmann::json machine = nlohmann::json::parse(in);
    nlohmann::json drives = nlohmann::json::array({machine["drives"][0]});
    struct Kind {
        const char* first;
        const char* prefix;
        const char* serial;
    };
    const Kind kinds[] = {{"zephyr-1", "zephyr", "01234567"}, {"combo-button-1", "combo-button", "NM104C"}, {"k7-1", "k7", "K7E"}};
    for (size_t i = 0; i < count; ++i) {
        const Kind& kind = kinds[i % std::size(kinds)];
        nlohmann::json drive;
        for (const auto& d : machine["drives"])
            if (d["name"] == kind.first)
                drive = d;
        std::string number = std::to_string(i + 1);
        std::string serial = kind.serial;
        size_t length = drive["serial"].get<std::string>().size();
        serial += std::string(length - serial.size() - std::min(number.size(), length - serial.size()), '0') + number;
        drive["name"] = std::string(kind.prefix) + "-" + number;
        drive["serial"] = serial;
        drives.push_back(drive);
    }
    machine["drives"] = drives;
    machine["description"] = std::to_string(count) + " polled button drives beside a system disk";
    std::filesystem::path file = folder / ("idle-" + std::to_string(count) + ".json");
    std::ofstream(file) << machine.dump(2);
    return file;
}

} // namespace kindstest
