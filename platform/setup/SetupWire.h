// The setup calls as they travel between a program and the machine's device installer: one JSON
// request per call ("op":"setup", "call", its arguments) and one reply ("error" and the results).
// Registry values travel typed; byte buffers as hexadecimal text.
#pragma once

#include "platform/registry/RegistryValue.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace nsh::setup::wire {

nlohmann::json encodeValue(const registry::Value& value);
// Nothing for a value of an unknown type or with a field of the wrong kind or size.
std::optional<registry::Value> decodeValue(const nlohmann::json& json);

// The largest value or buffer either side accepts.
inline constexpr size_t kMaxValueBytes = 64 * 1024;

} // namespace nsh::setup::wire
