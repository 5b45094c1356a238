// The wire between device access and the simulated machine: frames of a 4-byte little-endian
// length followed by that many bytes of JSON text (one object), over an AF_UNIX stream socket.
// Byte buffers travel as hexadecimal text. Every length is checked before it is used, so a bad
// frame from a peer is refused, never trusted.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::device::wire {

// The file beside the machine's socket that holds its topology generation: 8 bytes, a counter in
// the machine's own byte order that changes with every change of the machine's device interfaces
// or drive letters, and is 0 while the machine wants to be asked (the machine writes it, every
// program may map it to read it without a request).
inline std::filesystem::path topologyFileOf(const std::filesystem::path& socketPath)
{
    return socketPath.string() + "-topology";
}

// The largest frame either side accepts, and the deepest nesting of its JSON.
inline constexpr uint32_t kMaxFrameSize = 1u << 20;
inline constexpr int kMaxDepth = 16;

enum class ReadStatus {
    Ok,
    Closed, // the peer ended the stream cleanly before a new frame
    Bad,    // a short frame, a length of 0 or above the limit, or text that is no JSON object
};

// A frame whose object holds "secret": true carries a password, a token or a password block: it
// is never kept among the recent frames (see appendFrame) and the bytes that held its text are
// wiped once it is sent or read. The machine marks its reply to such a request the same way.
inline constexpr const char* kSecretField = "secret";
bool isSecret(const nlohmann::json& message);
// Overwrites every text inside VALUE with zeros and empties it (the hexadecimal form of a
// secret's bytes is as secret as the bytes).
void wipeValue(nlohmann::json& value);
// Whether a frame kept among the recent frames holds TEXT (the test seam of the secrets rule).
bool recentFramesHold(std::string_view text);

// Writes one frame; a secret frame's text is wiped once it is sent.
bool writeFrame(int fd, const nlohmann::json& message);
// Appends one frame to OUT (frames sent together go in one write); false when the message is too
// large for a frame. The caller wipes OUT once it is sent when a secret frame went into it.
bool appendFrame(std::string& out, const nlohmann::json& message);
// Sends bytes as they stand; false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);
// The frames of one stream, read as they come: one read takes what has arrived (often a whole
// frame, or several), and what is left of it waits for the next call. The buffer grows with the
// bytes that arrived, never to a declared length ahead of them. With a deadline, the rest of a
// frame must arrive within it once its first byte has (a peer that starts a frame and stalls is
// refused); the wait for a first byte is not bounded. A secret frame's bytes are wiped from the
// buffer as it is read.
class FrameReader {
public:
    ReadStatus read(int fd, nlohmann::json& message, std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
    // True when a whole frame has arrived already and waits to be read.
    bool hasFrame() const;
    // How many bytes have arrived that no read has taken yet.
    size_t buffered() const { return m_end - m_start; }

private:
    std::vector<char> m_bytes; // what arrived; m_start to m_end is not read yet
    size_t m_start = 0;
    size_t m_end = 0;
    bool m_chunkFilled = false; // the last read took as much as it could: more may be waiting
};

// Parses one frame's text; nothing for text that is not a JSON object within the depth limit. A
// secret frame's value is not kept among the recent frames.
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
