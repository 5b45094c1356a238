// Reading and checking a JSON machine file (format: machines/README.md, schema beside it), and
// the JSON forms of media and faults that the state files and the control commands share.
#pragma once

#include "simulator/MachineDescription.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace nsh::simulator {

// False with a message naming the offending field when the file is unreadable or invalid.
bool loadMachineFile(const std::filesystem::path& file, MachineDescription& machine, std::string& error);
bool parseMachine(const nlohmann::json& document, MachineDescription& machine, std::string& error);

bool parseMedia(const nlohmann::json& value, const std::string& where, MediaDescription& media, std::string& error);
nlohmann::json mediaToJson(const MediaDescription& media);
bool parseFault(const nlohmann::json& value, const std::string& where, Fault& fault, std::string& error);
nlohmann::json faultToJson(const Fault& fault);

// A drive name is also a file name under the machine's state folder: 1 to 32 of A-Z a-z 0-9 _ -.
bool isValidDriveName(const std::string& name);

} // namespace nsh::simulator
