// Frame reading and writing with bounded lengths, and the hexadecimal form of byte buffers.
#include "platform/device/SimulatorWire.h"

#include "platform/system/SecretMemory.h"
#include "platform/text/Hex.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <poll.h>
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

// Reads up to size bytes into data; 0 when the stream ended, -1 on an error or when the deadline
// (if any) passed, else the count. The wait is made in poll, never in a blocking recv: a reader
// blocked in recv on a Unix socket is also woken whenever the peer takes in what this side sent
// (the room that frees), and so would sleep and wake twice for every answer. With `waitFirst`
// the read begins with the wait (nothing is expected to be there yet: an answer to what was just
// sent), which saves the read that would find nothing.
static ssize_t readSome(int fd, char* data, size_t size, std::chrono::steady_clock::time_point end, bool bounded,
                        bool waitFirst)
{
    for (;;) {
        if (!waitFirst) {
            ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
        }
        waitFirst = false;
        int timeout = -1;
        if (bounded) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return -1;
            timeout = static_cast<int>(std::min<long long>(left, 60000));
        }
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, timeout) < 0 && errno != EINTR)
            return -1;
    }
}

namespace {

// A button poll sends the same requests and gets the same answers period after period, and its
// frames carry a sector or a command block as hexadecimal text, which costs far more to write out
// and to parse than to compare. So the text of each recent small frame is made once and its value
// parsed once, on either side of the socket: a frame met again is looked up by its hash and taken
// as it was (a value and its text stand for each other exactly). Larger frames are made afresh.
// A slot is taken by hash alone, so two frames met in turn that share one put each other out:
// the table has room for many times the frames of 63 drives' polls (an open of each drive, a few
// requests and answers of each kind).
constexpr size_t kMemoFrameSize = 4096;
constexpr size_t kMemoSlots = 1024;

struct MemoSlot {
    bool used = false;
    json value;
    std::string text;
};

// Equal and of the same types throughout, so that their texts are the same (json's own equality
// takes 1 and 1.0, or 0.0 and -0.0, for one value). A value with a floating-point number is never
// taken for another.
bool sameValue(const json& a, const json& b)
{
    if (a.type() != b.type() || a.size() != b.size() || a.is_number_float())
        return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !sameValue(*i, *j))
                return false;
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

class FrameMemo {
public:
    // The text of VALUE, when it was made recently.
    bool textOf(const json& value, size_t hash, std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const MemoSlot& slot = m_byValue[hash % kMemoSlots];
        if (!slot.used || !sameValue(slot.value, value))
            return false;
        text = slot.text;
        return true;
    }
    // The value of TEXT, when it was parsed recently.
    bool valueOf(std::string_view text, size_t hash, json& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const MemoSlot& slot = m_byText[hash % kMemoSlots];
        if (!slot.used || slot.text != text)
            return false;
        value = slot.value;
        return true;
    }
    void keepText(const json& value, size_t hash, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_byValue[hash % kMemoSlots] = MemoSlot{true, value, text};
    }
    void keepValue(std::string_view text, size_t hash, const json& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_byText[hash % kMemoSlots] = MemoSlot{true, value, std::string(text)};
    }
    bool holds(std::string_view fragment)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const MemoSlot* table : {m_byValue, m_byText})
            for (size_t i = 0; i < kMemoSlots; ++i)
                if (table[i].used && table[i].text.find(fragment) != std::string::npos)
                    return true;
        return false;
    }

private:
    std::mutex m_mutex;
    MemoSlot m_byValue[kMemoSlots];
    MemoSlot m_byText[kMemoSlots];
};

FrameMemo& memo()
{
    static FrameMemo* frames = new FrameMemo();
    return *frames;
}

// The compact text; bytes that are no UTF-8 are replaced, so a name from outside cannot fail the write.
std::string frameText(const json& message)
{
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

bool isSecret(const json& message)
{
    auto it = message.find(kSecretField);
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

void wipeValue(json& value)
{
    if (value.is_string()) {
        nsh::system::wipeSecret(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (json& item : value)
            wipeValue(item);
    }
}

bool recentFramesHold(std::string_view text)
{
    return memo().holds(text);
}

namespace {

// An upper bound of VALUE's compact text (every character of a text written as an escape).
size_t textBound(const json& value)
{
    size_t n = 2;
    switch (value.type()) {
    case json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it)
            n += 6 * it.key().size() + 4 + textBound(*it);
        return n;
    case json::value_t::array:
        for (const json& item : value)
            n += 1 + textBound(item);
        return n;
    case json::value_t::string:
        return 6 * value.get_ref<const std::string&>().size() + 2;
    default:
        return 32;
    }
}

// A secret's text, written into room made once for it: text that outgrows its room leaves the
// part written so far behind in the room it leaves.
std::string secretText(const json& message)
{
    std::string text;
    text.reserve(textBound(message));
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                              json::error_handler_t::replace);
    writer.dump(message, false, false, 0);
    return text;
}

// Appends BYTES to OUT. When OUT has to grow, what it held is wiped before its room is freed:
// frames that go together may hold a secret's frame before this one.
void appendWiping(std::string& out, std::string_view bytes)
{
    if (out.capacity() - out.size() < bytes.size()) {
        std::string grown;
        grown.reserve(std::max(2 * out.capacity(), out.size() + bytes.size()));
        grown.append(out);
        nsh::system::wipeSecret(out);
        out.swap(grown);
    }
    out.append(bytes);
}

} // namespace

bool appendFrame(std::string& out, const json& message)
{
    const bool secret = isSecret(message);
    size_t start = out.size();
    appendWiping(out, std::string_view("\0\0\0\0", 4));
    // A small message (a handful of fields and one short buffer) is looked up first; the hash of
    // a value walks it once, where its text would escape every byte. A secret is never kept.
    if (message.size() <= 8 && !secret) {
        size_t hash = std::hash<json>{}(message);
        std::string text;
        if (!memo().textOf(message, hash, text)) {
            text = frameText(message);
            if (text.size() <= kMemoFrameSize)
                memo().keepText(message, hash, text);
        }
        appendWiping(out, text);
    } else if (secret) {
        std::string text = secretText(message);
        appendWiping(out, text);
        nsh::system::wipeSecret(text);
    } else {
        appendWiping(out, frameText(message));
    }
    size_t length = out.size() - start - 4;
    if (length == 0 || length > kMaxFrameSize) {
        nsh::system::wipeBytes(out.data() + start, out.size() - start);
        out.resize(start);
        return false;
    }
    auto size = static_cast<uint32_t>(length);
    out[start] = static_cast<char>(size & 0xFF);
    out[start + 1] = static_cast<char>((size >> 8) & 0xFF);
    out[start + 2] = static_cast<char>((size >> 16) & 0xFF);
    out[start + 3] = static_cast<char>((size >> 24) & 0xFF);
    return true;
}

bool sendAll(int fd, std::string_view bytes)
{
    return writeAll(fd, bytes.data(), bytes.size());
}

bool writeFrame(int fd, const json& message)
{
    // The length and the text in one write: the reader wakes once, with the whole frame there.
    std::string frame;
    bool sent = appendFrame(frame, message) && writeAll(fd, frame.data(), frame.size());
    if (isSecret(message))
        nsh::system::wipeSecret(frame);
    return sent;
}

static std::optional<json> parseFrame(std::string_view text, bool& secret);

static uint32_t frameLength(const char* header)
{
    const auto* h = reinterpret_cast<const unsigned char*>(header);
    return h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
}

bool FrameReader::hasFrame() const
{
    size_t have = m_end - m_start;
    if (have < 4)
        return false;
    uint32_t size = frameLength(m_bytes.data() + m_start);
    return size != 0 && size <= kMaxFrameSize && have - 4 >= size;
}

ReadStatus FrameReader::read(int fd, json& message, std::chrono::milliseconds deadline)
{
    using Clock = std::chrono::steady_clock;
    // What one read may take beyond the frame's bytes that have come: the buffer never grows to a
    // declared length ahead of the bytes.
    constexpr size_t kChunk = 16384;
    bool bounded = deadline.count() > 0;
    bool begun = false;
    Clock::time_point end{};
    for (;;) {
        size_t have = m_end - m_start;
        if (have > 0 && !begun) {
            begun = true;
            end = Clock::now() + deadline;
        }
        if (have >= 4) {
            uint32_t size = frameLength(m_bytes.data() + m_start);
            if (size == 0 || size > kMaxFrameSize)
                return ReadStatus::Bad;
            if (have - 4 >= size) {
                bool secret = false;
                auto parsed = parseFrame(std::string_view(m_bytes.data() + m_start + 4, size), secret);
                if (secret)
                    nsh::system::wipeBytes(m_bytes.data() + m_start, 4 + size);
                m_start += 4 + size;
                if (m_start == m_end) {
                    m_start = m_end = 0;
                    // A large frame's room goes with it.
                    if (m_bytes.size() > 4 * kChunk)
                        std::vector<char>().swap(m_bytes);
                }
                if (!parsed)
                    return ReadStatus::Bad;
                message = std::move(*parsed);
                return ReadStatus::Ok;
            }
        }
        if (m_start > 0) {
            std::copy(m_bytes.begin() + static_cast<long>(m_start), m_bytes.begin() + static_cast<long>(m_end), m_bytes.begin());
            // What is left behind the moved bytes is a copy of the frame begun (it may be a secret).
            nsh::system::wipeBytes(m_bytes.data() + (m_end - m_start), m_start);
            m_end -= m_start;
            m_start = 0;
        }
        if (m_bytes.size() < m_end + kChunk) {
            if (m_bytes.capacity() >= m_end + kChunk) {
                m_bytes.resize(m_end + kChunk);
            } else {
                // The room outgrown held the frame begun (it may be a secret): wiped before it goes.
                std::vector<char> grown(std::max(2 * m_bytes.capacity(), m_end + kChunk));
                std::copy(m_bytes.begin(), m_bytes.begin() + static_cast<long>(m_end), grown.begin());
                nsh::system::wipeBytes(m_bytes.data(), m_bytes.size());
                m_bytes.swap(grown);
            }
        }
        // A read that filled its chunk may have left more behind: the next one looks first.
        ssize_t n = readSome(fd, m_bytes.data() + m_end, kChunk, end, bounded && begun, !m_chunkFilled);
        if (n == 0)
            return m_end == 0 ? ReadStatus::Closed : ReadStatus::Bad;
        if (n < 0)
            return ReadStatus::Bad;
        m_chunkFilled = static_cast<size_t>(n) == kChunk;
        m_end += static_cast<size_t>(n);
    }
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

// The value of one frame's text; SECRET tells whether it is a secret (a value met again among the
// recent frames is none).
static std::optional<json> parseFrame(std::string_view text, bool& secret)
{
    secret = false;
    const bool small = text.size() <= kMemoFrameSize;
    size_t hash = 0;
    if (small) {
        hash = std::hash<std::string_view>{}(text);
        json value;
        if (memo().valueOf(text, hash, value))
            return value;
    }
    if (!withinDepth(text))
        return std::nullopt;
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    secret = isSecret(value);
    // Only well-formed objects are kept: a bad frame is refused again each time it comes.
    if (small && !secret)
        memo().keepValue(text, hash, value);
    return value;
}

std::optional<json> parseFrameText(std::string_view text)
{
    bool secret = false;
    return parseFrame(text, secret);
}

std::string toHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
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
    // Read in place: a copy of the text would be one more of a secret's to wipe.
    auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return false;
    auto bytes = fromHex(it->get_ref<const std::string&>(), maxBytes);
    if (!bytes)
        return false;
    value = std::move(*bytes);
    return true;
}

} // namespace nsh::device::wire
