// The machine's socket: bad frames from a peer end that connection only, never the machine; a
// subscriber gets every event; control requests from a stranger are refused.
#include "platform/device/SimulatorWire.h"
#include "platform/paths/RuntimePaths.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using nlohmann::json;
namespace wire = nsh::device::wire;

namespace {

int connectRaw()
{
    std::string path = nsh::paths::simulatorSocket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes and reads until the machine closes the connection.
bool sendAndSeeClosed(const std::string& bytes)
{
    int fd = connectRaw();
    if (fd < 0)
        return false;
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    return true;
}

std::string frame(const std::string& text, uint32_t declared)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
    return bytes + text;
}

class SimulatorServerTest : public ::testing::Test {
protected:
    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
};

TEST_F(SimulatorServerTest, BadFramesEndTheirConnectionAndTheMachineGoesOn)
{
    const std::string deep(100, '[');
    const std::vector<std::string> frames = {
        frame("", 0),                                   // a length of zero
        frame("{}", 0xFFFFFFFF),                        // a length beyond the limit
        frame("{\"op\":\"status\"", 200),               // shorter than declared
        frame("[1,2,3]", 7),                            // not an object
        frame("{\"op\": 12}", 10),                      // a field of the wrong type
        frame(deep, static_cast<uint32_t>(deep.size())), // nested too deep
        frame("{\"op\":\"control\",\"code\":4,\"in\":\"zz\",\"outSize\":1}", 52),
        frame("{\"op\":\"open\",\"path\":\"\\\\\\\\.\\\\C:\",\"access\":-1,\"share\":7}", 56),
        std::string("\x05", 1),                          // a cut header
    };
    for (const auto& bytes : frames)
        ASSERT_TRUE(sendAndSeeClosed(bytes));
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        std::string noise(static_cast<size_t>(random() % 64), '\0');
        for (auto& c : noise)
            c = static_cast<char>(random());
        ASSERT_TRUE(sendAndSeeClosed(noise));
    }
    json status;
    std::string error;
    ASSERT_TRUE(nsh::simulator::machineStatus(status, error)) << error;
    EXPECT_EQ(status["drives"].size(), 8u);
}

TEST_F(SimulatorServerTest, ARequestWithoutAnOpenHandleIsAnsweredNotTrusted)
{
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    json reply;
    ASSERT_TRUE(wire::writeFrame(fd, json{{"op", "control"}, {"code", 0x2D1080}, {"in", ""}, {"outSize", 12}}));
    ASSERT_EQ(wire::readFrame(fd, reply), wire::ReadStatus::Ok);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], 6);
    ASSERT_TRUE(wire::writeFrame(fd, json{{"op", "control"}, {"code", 0x2D1080}, {"in", ""}, {"outSize", 1u << 30}}));
    ASSERT_EQ(wire::readFrame(fd, reply), wire::ReadStatus::Ok);
    EXPECT_EQ(reply["error"], 87);
    ASSERT_TRUE(wire::writeFrame(fd, json{{"op", "nonsense"}}));
    ASSERT_EQ(wire::readFrame(fd, reply), wire::ReadStatus::Ok);
    EXPECT_EQ(reply["ok"], false);
    ::close(fd);
}

TEST_F(SimulatorServerTest, EverySubscriberReceivesTheEventsInOrder)
{
    nsh::test::EventRecorder first;
    nsh::test::EventRecorder second;
    ASSERT_TRUE(first.isSubscribed());
    ASSERT_TRUE(second.isSubscribed());
    std::string error;
    ASSERT_TRUE(nsh::simulator::unplugDrive("usb3", error)) << error;
    ASSERT_TRUE(nsh::simulator::changeSession("lock", error)) << error;
    for (auto* recorder : {&first, &second}) {
        ASSERT_TRUE(recorder->waitFor(4));
        auto events = recorder->events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].kind, nsh::device::DeviceEvent::Kind::Device);
        EXPECT_EQ(events[2].type, 0x8004u);
        EXPECT_EQ(events[3].kind, nsh::device::DeviceEvent::Kind::Session);
        EXPECT_EQ(events[3].type, 7u);
        EXPECT_EQ(events[3].sessionId, 1u);
    }
}

} // namespace
