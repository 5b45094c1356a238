// The wire between device access and the simulated machine: frames of a 4-byte little-endian
// length followed by that many bytes of JSON text (one object), over an AF_UNIX stream socket.
// Byte buffers travel as hexadecimal text. Every length is checked before it is used, so a bad
// frame from a peer is refused, never trusted.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::device::wire {

// The largest frame either side accepts, and the deepest nesting of its JSON.
inline constexpr uint32_t kMaxFrameSize = 1u << 20;
inline constexpr int kMaxDepth = 16;

enum class ReadStatus {
    Ok,
    Closed, // the peer ended the stream cleanly before a new frame
    Bad,    // a short frame, a length of 0 or above the limit, or text that is no JSON object
};

bool writeFrame(int fd, const nlohmann::json& message);
// Reads one frame. The text grows with the bytes that arrived, never to the declared length
// ahead of them. With a deadline, the rest of a frame must arrive within it once its first byte
// has (a peer that starts a frame and stalls is refused); the wait for a first byte is not bounded.
ReadStatus readFrame(int fd, nlohmann::json& message, std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

// Parses one frame's text; nothing for text that is not a JSON object within the depth limit.
std::optional<nlohmann::json> parseFrameText(std::string_view text);

std::string toHex(const uint8_t* data, size_t size);
inline std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }
// Nothing for an odd length, a character that is no hexadecimal digit, or more than maxBytes.
std::optional<std::vector<uint8_t>> fromHex(std::string_view text, size_t maxBytes);

// Typed field readers: false when the field is missing or of another type or range; never throw.
bool getString(const nlohmann::json& message, const char* key, std::string& value);
bool getU32(const nlohmann::json& message, const char* key, uint32_t& value);
bool getU64(const nlohmann::json& message, const char* key, uint64_t& value);
bool getBool(const nlohmann::json& message, const char* key, bool& value);
bool getBytes(const nlohmann::json& message, const char* key, size_t maxBytes, std::vector<uint8_t>& value);

} // namespace nsh::device::wire
