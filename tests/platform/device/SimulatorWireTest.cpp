// Frames and byte buffers on the wire: what arrives is checked before it is used.
#include "platform/device/SimulatorWire.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace nsh::device::wire;
using nlohmann::json;

namespace {

struct SocketPair {
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    void send(const std::string& bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void closeWriter()
    {
        ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

std::string header(uint32_t size)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return bytes;
}

TEST(SimulatorWireTest, AFrameGoesAcrossWhole)
{
    SocketPair pair;
    ASSERT_TRUE(writeFrame(pair.fds[1], json{{"op", "status"}, {"n", 5}}));
    json got;
    FrameReader reader;
    ASSERT_EQ(reader.read(pair.fds[0], got), ReadStatus::Ok);
    EXPECT_EQ(got["op"], "status");
    pair.closeWriter();
    EXPECT_EQ(reader.read(pair.fds[0], got), ReadStatus::Closed);
}

// Frames written together are read one at a time, each whole, also when one is cut across writes.
TEST(SimulatorWireTest, AReaderTakesFramesThatCameTogetherOneByOne)
{
    SocketPair pair;
    std::string bytes;
    ASSERT_TRUE(appendFrame(bytes, json{{"op", "open"}}));
    ASSERT_TRUE(appendFrame(bytes, json{{"op", "control"}, {"in", std::string(40000, 'a')}}));
    ASSERT_TRUE(appendFrame(bytes, json{{"op", "close"}}));
    size_t cut = bytes.size() - 3;
    pair.send(bytes.substr(0, cut));
    FrameReader reader;
    json got;
    ASSERT_EQ(reader.read(pair.fds[0], got), ReadStatus::Ok);
    EXPECT_EQ(got["op"], "open");
    ASSERT_EQ(reader.read(pair.fds[0], got), ReadStatus::Ok);
    EXPECT_EQ(got["in"].get<std::string>().size(), 40000u);
    EXPECT_FALSE(reader.hasFrame());
    pair.send(bytes.substr(cut));
    ASSERT_EQ(reader.read(pair.fds[0], got), ReadStatus::Ok);
    EXPECT_EQ(got["op"], "close");
    pair.closeWriter();
    EXPECT_EQ(reader.read(pair.fds[0], got), ReadStatus::Closed);
}

TEST(SimulatorWireTest, BadFramesAreRefused)
{
    const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
    const std::string cases[] = {
        header(0),
        header(kMaxFrameSize + 1) + "{}",
        header(10) + "{}",           // shorter than declared, then the end
        std::string("\x02\x00", 2), // a cut header
        header(3) + "[1]",
        header(5) + "{\"a\":",
        header(static_cast<uint32_t>(deep.size())) + deep,
        header(4) + "\"\xff\"\"",
    };
    for (const auto& bytes : cases) {
        SocketPair pair;
        pair.send(bytes);
        pair.closeWriter();
        json got;
        FrameReader reader;
        EXPECT_EQ(reader.read(pair.fds[0], got), ReadStatus::Bad) << bytes.size();
    }
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(parseFrameText("{\"a\":\"" + std::string(100, '[') + "\"}"));
}

TEST(SimulatorWireTest, HexAndTypedFieldsAreChecked)
{
    const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ(toHex(bytes, 4), "007f80ff");
    EXPECT_EQ(*fromHex("007F80ff", 4), std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_FALSE(fromHex("abc", 4));
    EXPECT_FALSE(fromHex("zz", 4));
    EXPECT_FALSE(fromHex("0011223344", 4));

    json message{{"n", 5}, {"big", 1ull << 40}, {"neg", -1}, {"s", "x"}, {"b", true}};
    uint32_t n32 = 0;
    uint64_t n64 = 0;
    std::string s;
    bool b = false;
    EXPECT_TRUE(getU32(message, "n", n32));
    EXPECT_FALSE(getU32(message, "big", n32));
    EXPECT_TRUE(getU64(message, "big", n64));
    EXPECT_FALSE(getU32(message, "neg", n32));
    EXPECT_FALSE(getU32(message, "s", n32));
    EXPECT_FALSE(getString(message, "n", s));
    EXPECT_FALSE(getBool(message, "missing", b));
    EXPECT_TRUE(getBool(message, "b", b));
}

} // namespace

namespace {

// The same value and the same JSON types throughout (5 as unsigned is not 5 as signed).
bool sameValue(const json& a, const json& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other)
            if (it.key() != other.key() || !sameValue(it.value(), other.value()))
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

// What the JSON library itself makes of a frame's text.
std::optional<json> libraryReading(const std::string& text)
{
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

void expectReadAsTheLibraryReads(const std::string& text)
{
    auto ours = parseFrameText(text);
    auto library = libraryReading(text);
    ASSERT_EQ(ours.has_value(), library.has_value()) << text;
    if (ours) {
        EXPECT_TRUE(sameValue(*ours, *library)) << text << " read as " << ours->dump();
    }
}

// A random value of the kinds the wire carries and a few it does not (fractions, text that must
// be escaped, bytes that are no UTF-8).
json randomValue(std::mt19937& random, int depth)
{
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto text = [&] {
        static const std::string pieces[] = {"a", "op", "0f", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f", "\xc3\xa9",
                                             "\xff", "\xe2\x82", " ", "{", "]", ":", ","};
        std::string made;
        for (int i = pick(6); i > 0; --i)
            made += pieces[pick(static_cast<int>(std::size(pieces)))];
        return made;
    };
    switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return static_cast<uint64_t>(random()) << pick(40);
    case 1: return -static_cast<int64_t>(random() >> pick(32));
    case 2: return text();
    case 3: return pick(2) == 0;
    case 4: return nullptr;
    case 5: return static_cast<double>(pick(1000)) / 8.0;
    case 6: {
        json object = json::object();
        for (int i = pick(5); i > 0; --i)
            object[text()] = randomValue(random, depth + 1);
        return object;
    }
    default: {
        json array = json::array();
        for (int i = pick(5); i > 0; --i)
            array.push_back(randomValue(random, depth + 1));
        return array;
    }
    }
}

} // namespace

// The frame text is written byte for byte as the JSON library writes it, and read as the library
// reads it: valid text within the common subset, text beyond it (handed to the library) and text
// that is no JSON, together with random values and random damage to their text.
TEST(SimulatorWireTest, FrameTextIsWrittenAndReadAsTheJsonLibraryDoes)
{
    const std::string cases[] = {
        "{}", " {\"op\" : \"open\" ,\"n\":[1,-2,0,-0,[]] }\r\n", "{\"a\":1,\"a\":2}", "{\"big\":18446744073709551615}",
        "{\"over\":18446744073709551616}", "{\"low\":-9223372036854775808}", "{\"below\":-9223372036854775809}",
        "{\"f\":1.5}", "{\"e\":1e3}", "{\"z\":01}", "{\"m\":-}", "{\"s\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"}",
        "{\"u\":\"\\u00e9\\ud83d\\ude00\"}", "{\"bad\":\"\\x\"}", "{\"raw\":\"\xc3\xa9\"}", "{\"ctl\":\"\x01\"}",
        "{\"del\":\"\x7f\"}", "{\"t\":true,\"f\":false,\"n\":null}", "{\"t\":tru}", "{\"a\":1,}", "{\"a\":1}x",
        "{\"a\":1} {}", "[1]", "\"s\"", "7", "", "{\"a\"1}", "{1:2}", "{\"a\":[1 2]}", "{\"a\":/*c*/1}",
    };
    for (const auto& text : cases)
        expectReadAsTheLibraryReads(text);

    std::mt19937 random(28);
    for (int round = 0; round < 3000; ++round) {
        json message = json::object();
        for (int i = static_cast<int>(random() % 6); i > 0; --i)
            message[std::string("k") + std::to_string(random() % 8)] = randomValue(random, 1);
        std::string frame;
        ASSERT_TRUE(appendFrame(frame, message));
        std::string text = frame.substr(4);
        ASSERT_EQ(text, message.dump(-1, ' ', false, json::error_handler_t::replace));
        expectReadAsTheLibraryReads(text);
        std::string damaged = text;
        size_t at = random() % damaged.size();
        if (random() % 2 == 0)
            damaged.erase(at, 1);
        else
            damaged.insert(at, 1, "\"\\,:]}0-e."[random() % 10]);
        expectReadAsTheLibraryReads(damaged);
    }
}
