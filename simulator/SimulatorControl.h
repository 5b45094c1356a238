// Acting on a running machine from outside: the commands of nsh_simulator other than serve, for
// the command line and for tests.
#pragma once

#include "simulator/MachineDescription.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nsh::simulator {

// Sends one request to the machine under NSH_ROOT; false with a message when the machine cannot
// be reached or refused the request.
bool simulatorCommand(const nlohmann::json& request, nlohmann::json& reply, std::string& error);

bool plugDrive(const std::string& name, std::string& error);
bool unplugDrive(const std::string& name, std::string& error);
// How long `press NAME` holds the button when no hold is given: longer than one whole poll of an
// unlatched button (the service looks every 400 ms) with a margin, so that a poll always sees it,
// and short enough that no poll takes it for a long press (over 1.3 s).
inline constexpr double kDefaultPressHoldSeconds = 0.6;
bool pressButton(const std::string& name, double holdSeconds, std::string& error);
bool changeSession(const std::string& action, std::string& error);
bool injectFault(const Fault& fault, std::string& error);
bool clearFaults(std::string& error);
bool setVolumesInUse(const std::string& name, bool inUse, std::string& error);
bool writeDriveMedia(const std::string& name, const MediaDescription& media, std::string& error);
bool machineStatus(nlohmann::json& status, std::string& error);

} // namespace nsh::simulator
