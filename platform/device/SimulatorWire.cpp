// Frame reading and writing with bounded lengths, and the hexadecimal form of byte buffers.
#include "platform/device/SimulatorWire.h"

#include "platform/text/Hex.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace nsh::device::wire {

using nlohmann::json;

static bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes; 0 when the stream ended before the first byte, -1 on a short read
// or an error, 1 when complete.
static int readAll(int fd, char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return done == 0 ? 0 : -1;
        if (n < 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 1;
}

bool writeFrame(int fd, const json& message)
{
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.empty() || text.size() > kMaxFrameSize)
        return false;
    uint32_t size = static_cast<uint32_t>(text.size());
    char header[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                      static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
    return writeAll(fd, header, sizeof header) && writeAll(fd, text.data(), text.size());
}

ReadStatus readFrame(int fd, json& message)
{
    unsigned char header[4];
    int got = readAll(fd, reinterpret_cast<char*>(header), sizeof header);
    if (got == 0)
        return ReadStatus::Closed;
    if (got < 0)
        return ReadStatus::Bad;
    uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (size == 0 || size > kMaxFrameSize)
        return ReadStatus::Bad;
    std::string text(size, '\0');
    if (readAll(fd, text.data(), size) != 1)
        return ReadStatus::Bad;
    auto parsed = parseFrameText(text);
    if (!parsed)
        return ReadStatus::Bad;
    message = std::move(*parsed);
    return ReadStatus::Ok;
}

// The nesting depth of JSON text, counted outside strings; the parser is not asked to build a
// value deeper than the limit.
static bool withinDepth(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::optional<json> parseFrameText(std::string_view text)
{
    if (!withinDepth(text))
        return std::nullopt;
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::string toHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view text, size_t maxBytes)
{
    if (text.size() % 2 != 0 || text.size() / 2 > maxBytes)
        return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int high = text::hexDigitValue(text[2 * i]);
        int low = text::hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

bool getString(const json& message, const char* key, std::string& value)
{
    auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return false;
    value = it->get<std::string>();
    return true;
}

bool getU64(const json& message, const char* key, uint64_t& value)
{
    auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer())
        return false;
    if (!it->is_number_unsigned() && it->get<int64_t>() < 0)
        return false;
    value = it->get<uint64_t>();
    return true;
}

bool getU32(const json& message, const char* key, uint32_t& value)
{
    uint64_t wide = 0;
    if (!getU64(message, key, wide) || wide > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(wide);
    return true;
}

bool getBool(const json& message, const char* key, bool& value)
{
    auto it = message.find(key);
    if (it == message.end() || !it->is_boolean())
        return false;
    value = it->get<bool>();
    return true;
}

bool getBytes(const json& message, const char* key, size_t maxBytes, std::vector<uint8_t>& value)
{
    std::string text;
    if (!getString(message, key, text))
        return false;
    auto bytes = fromHex(text, maxBytes);
    if (!bytes)
        return false;
    value = std::move(*bytes);
    return true;
}

} // namespace nsh::device::wire
