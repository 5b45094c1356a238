// What device enumeration finds on the machine, as JSON, so two processes can compare.
#pragma once

#include <nlohmann/json.hpp>

nlohmann::json deviceSnapshot();
