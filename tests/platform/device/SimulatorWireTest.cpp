// Frames and byte buffers on the wire: what arrives is checked before it is used.
#include "platform/device/SimulatorWire.h"

#include <gtest/gtest.h>

#include <thread>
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
        header(1048577) + "{}", // one byte above 1 MiB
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

// The limits on what the machine sends, each at its own value: a frame of 1 MiB of text and JSON
// nested 16 deep are read, one byte or one level more is refused.
TEST(SimulatorWireTest, AFrameIsReadUpToItsLimitsAndRefusedPastThem)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 1; i < depth; ++i)
            text += "{\"a\":";
        text += "{}";
        text += std::string(static_cast<size_t>(depth - 1), '}');
        return text;
    };
    EXPECT_TRUE(parseFrameText(nested(16)));
    EXPECT_FALSE(parseFrameText(nested(17)));

    // {"s":"..."} with the string's length chosen for the whole text's.
    auto ofLength = [](size_t length) { return json{{"s", std::string(length - 8, 'x')}}; };
    std::string largest;
    ASSERT_TRUE(appendFrame(largest, ofLength(1048576)));
    EXPECT_EQ(largest.substr(0, 4), header(1048576));
    std::string over;
    EXPECT_FALSE(appendFrame(over, ofLength(1048577)));
    EXPECT_TRUE(over.empty());

    // A frame of the largest length is read whole (a longer one is refused from its header, in
    // BadFramesAreRefused).
    SocketPair pair;
    std::thread writer([&] {
        pair.send(largest);
        pair.closeWriter();
    });
    json got;
    FrameReader reader;
    EXPECT_EQ(reader.read(pair.fds[0], got), ReadStatus::Ok);
    writer.join();
    EXPECT_EQ(got["s"].get<std::string>().size(), 1048576u - 8);
}

} // namespace
