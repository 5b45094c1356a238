// What the k7 feature families share: their comms device, the names of the drive states in log
// lines, and the strict reading of numbers and flags from message arguments.
#pragma once

#include "service/comms/CommsCapableDevice.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k7features {

// The feature's comms device for DEVICE_PATH; writes the "This should not happen" line for
// FEATURE (its class and constructor) when none could be made.
std::unique_ptr<calsemi::CommsCapableDevice> commsDeviceFor(const std::string& devicePath, const char* feature);

const char* diskStateName(uint32_t state);
const char* authStateName(uint32_t state);

// A whole decimal number from LOW to HIGH, nothing else; none otherwise.
std::optional<int> decimalArgument(const std::string& text, long low, long high);
// "1" or "0".
std::optional<bool> flagArgument(const std::string& text);

std::string trimmed(const std::string& text);

// The answer of a command that carries a password: "1" when it was done; "0" when not, followed by
// vocabulary::kDriveMisconfigured when the password never went to the drive because the service's
// key setting cannot be used.
std::vector<std::string> passwordAnswer(bool done);

} // namespace k7features
