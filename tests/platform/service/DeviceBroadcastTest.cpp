// The device-interface record: round trip, and bounded reading of records that lie.
#include "platform/service/ControlChannel.h"
#include "platform/service/DeviceBroadcast.h"

#include <gtest/gtest.h>

namespace {

using namespace nsh::service;

// Turns device-interface records and control requests into bytes and back through the matching
// encode and decode calls, then damages or shortens the bytes and expects an empty result. A class
// GUID prints in upper case, parses in either case and is refused when its last group is one digit
// short.
TEST(DeviceBroadcastTest, RoundTripAndClassText)
{
    DeviceInterfaceRecord record{kDiskInterfaceGuid, L"\\\\?\\USBSTOR#DISK&PROD_\u00e9#1#{X}"};
    auto bytes = encodeDeviceInterfaceRecord(record);
    auto decoded = decodeDeviceInterfaceRecord(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->path, record.path);
    EXPECT_EQ(decoded->interfaceClass, kDiskInterfaceGuid);
    EXPECT_EQ(kDiskInterfaceGuid.toString(), "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
    EXPECT_EQ(InterfaceClassGuid::fromString("{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"), kDiskInterfaceGuid);
    EXPECT_FALSE(InterfaceClassGuid::fromString("{53f56307-b6bf-11d0-94f2-00a0c91efb8}"));
}

TEST(DeviceBroadcastTest, MalformedRecordsAreRefused)
{
    auto good = encodeDeviceInterfaceRecord({kDiskInterfaceGuid, L"PATH"});
    // Each case spoils its own copy of the good bytes. An available of 0 means the whole buffer is
    // passed, while 12 passes only that many bytes. In the NUL case the size 30 ends right after
    // the character at bytes 28 and 29, so the terminator further on lies outside the record and
    // must not be found.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        size_t available;
    } cases[] = {
        {"size beyond the data", [](auto& b) { b[0] = 0xF0; }, 0},
        {"size below the header", [](auto& b) { b[0] = 20; }, 0},
        {"not a device interface", [](auto& b) { b[4] = 2; }, 0},
        {"no NUL within the size", [](auto& b) { b[0] = 30; b[28] = 'A'; b[29] = 0; }, 0},
        {"fewer bytes than a header", [](auto&) {}, 12},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        c.spoil(bytes);
        EXPECT_FALSE(decodeDeviceInterfaceRecord(bytes.data(), c.available ? c.available : bytes.size())) << c.what;
    }
    EXPECT_FALSE(decodeDeviceInterfaceRecord(nullptr, 64));
}

TEST(ControlChannelTest, RequestsAreBounded)
{
    channel::Request request{kControlDeviceEvent, kDeviceArrival, {1, 2, 3}};
    auto bytes = channel::encode(request);
    auto decoded = channel::decodeRequest(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->eventData, request.eventData);
    // One byte short cuts into the three event bytes; 8 bytes cut much earlier. Both must give no
    // request, not one with shortened data.
    EXPECT_FALSE(channel::decodeRequest(bytes.data(), bytes.size() - 1));
    EXPECT_FALSE(channel::decodeRequest(bytes.data(), 8));
    EXPECT_FALSE(channel::isValidServiceName(L""));
    EXPECT_FALSE(channel::isValidServiceName(L"a/b"));
    EXPECT_FALSE(channel::isValidServiceName(L"..\\x"));
    EXPECT_TRUE(channel::isValidServiceName(L"NemroStorageHubService"));
}

} // namespace
