// Setup requests from outside the machine are checked before the installer sees them.
#include "simulator/setup/SetupRequestHandler.h"

#include "platform/setup/FakeDeviceInstaller.h"
#include "platform/setup/RemoteDeviceInstaller.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

using namespace nsh::setup;
using nlohmann::json;
using nsh::simulator::setup::handleSetupRequest;

namespace {

// Both tests run the handler over a fake installer inside one process. This one hands it broken
// JSON requests and compares the error in each reply. The other puts a RemoteDeviceInstaller in
// front, so that a call becomes JSON, reaches the handler, and its reply is decoded back into a
// value or an error code.
TEST(SetupRequestHandlerTest, MalformedAndUnauthorisedRequestsAreRefused)
{
    nsh::test::TempRoot root;
    nsh::test::FakeDeviceInstaller installer;
    struct Case {
        json request;
        bool administrator;
        uint32_t error;
    };
    // The first row also has a bad class GUID, yet expects access denied: the caller's rights are
    // judged before the arguments. The other rows come from an administrator, so what refuses them
    // is their content: an unknown or absent call, a wrong type, a negative node, a 1 GiB output
    // buffer or a 5000-character id.
    const Case cases[] = {
        {{{"call", "classDevices"}, {"classGuid", "x"}, {"presentOnly", true}}, false, ERROR_ACCESS_DENIED},
        {{{"call", "nothing"}}, true, ERROR_INVALID_PARAMETER},
        {{{"nocall", 1}}, true, ERROR_INVALID_PARAMETER},
        {{{"call", "classDevices"}, {"classGuid", 5}, {"presentOnly", true}}, true, ERROR_INVALID_PARAMETER},
        {{{"call", "instanceId"}, {"node", -1}}, true, ERROR_INVALID_PARAMETER},
        {{{"call", "deviceControl"}, {"handle", 1}, {"code", 1}, {"in", ""}, {"outSize", 1u << 30}}, true,
         ERROR_INVALID_PARAMETER},
        {{{"call", "deviceControl"}, {"handle", 1}, {"code", 1}, {"in", "abc"}, {"outSize", 4}}, true,
         ERROR_INVALID_PARAMETER},
        {{{"call", "setDeviceKeyValue"}, {"node", 1}, {"subkey", ""}, {"name", "x"}, {"value", {{"type", 99}}}}, true,
         ERROR_INVALID_PARAMETER},
        {{{"call", "locate"}, {"instanceId", std::string(5000, 'x')}}, true, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        json reply = handleSetupRequest(installer, c.request, c.administrator);
        // A reply without an error field counts as 0 here, so a request let through by mistake
        // fails its row.
        EXPECT_EQ(reply.value("error", 0u), c.error);
    }
    EXPECT_TRUE(installer.opens.empty());
}

TEST(SetupRequestHandlerTest, TheRemoteInstallerCarriesEveryKindOfValue)
{
    nsh::test::TempRoot root;
    nsh::test::FakeDeviceInstaller installer;
    DEVINST disk = installer.addDisk(L"SCSI\\DISK\\1", L"Name \u00e9", L"msahci", L"hdc", nsh::test::FakeDisk{});
    // Dumping and parsing the request forces it through text, as a real transport would, so a
    // value that JSON cannot carry fails here. Returning true says only that the machine was
    // reached; the call's own result travels in the reply.
    RemoteDeviceInstaller remote([&](const json& request, json& reply) {
        reply = handleSetupRequest(installer, json::parse(request.dump()), true);
        return true;
    });
    using nsh::registry::Value;
    // The samples are picked to break a careless encoding: a letter outside ASCII, a list, and
    // bytes with a zero and 0xFF, which plain text could not hold.
    const Value values[] = {Value::string(L"text \u00e9"), Value::dword(0x00564453), Value::multiString({L"a", L"b"}),
                            Value::binary({0, 1, 0xFF})};
    for (const auto& v : values) {
        ASSERT_EQ(remote.setDeviceKeyValue(disk, L"ClassPnP", L"v", v), 0u);
        Value back;
        ASSERT_EQ(remote.getDeviceKeyValue(disk, L"ClassPnP", L"v", back), 0u);
        EXPECT_EQ(back, v);
    }
    Value name;
    ASSERT_EQ(remote.getProperty(disk, SPDRP_FRIENDLYNAME, name), 0u);
    EXPECT_EQ(*name.asString(), L"Name \u00e9");
    EXPECT_EQ(remote.getProperty(disk, SPDRP_UPPERFILTERS, name), ERROR_INVALID_DATA);
    // A null value removes the property. The fake is asked directly afterwards, so the check does
    // not depend on the remote side's reading.
    ASSERT_EQ(remote.setProperty(disk, SPDRP_FRIENDLYNAME, nullptr), 0u);
    EXPECT_FALSE(installer.friendlyName(disk).has_value());

    RemoteDeviceInstaller unreachable([](const json&, json&) { return false; });
    std::vector<DEVINST> nodes;
    EXPECT_EQ(unreachable.classDevices(kDiskClassGuid, true, nodes), ERROR_GEN_FAILURE)
        << "an unreachable machine is a failure, never an empty class";
}

} // namespace
