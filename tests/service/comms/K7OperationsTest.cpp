// The k7 operation set: request bytes against the protocol's tables, answer decoding and validity
// through a fake channel, the password block transform on shared TEA vectors, and protected
// commands against the drive model.
#include "service/comms/CommsCapableDevice.h"
#include "service/comms/NemroOperations.h"
#include "service/comms/K7Loopback.h"
#include "platform/device/SimulatorWire.h"
#include "simulator/TestMachine.h"
#include "support/K7TeaVectors.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace {

using calsemi::Block16;

Block16 protectedBlock(const std::string& password)
{
    Block16 plain, out;
    calsemi::padPasswordBlock(password, plain);
    calsemi::encipherPasswordBlock(plain, out);
    return out;
}

// A channel that answers every request with fixed bytes, or fails.
class FakeChannel : public calsemi::CommsCapableDevice {
public:
    std::vector<uint8_t> reply;
    bool carried = true;
    std::vector<uint8_t> lastRequest;
    int secretExchanges = 0; // the exchanges that came the secret way
    bool sendReceiveSecret(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                           uint32_t& returned) override
    {
        ++secretExchanges;
        return sendReceive(request, requestLength, answer, answerLength, returned);
    }
    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override
    {
        lastRequest.assign(request, request + requestLength);
        if (!carried)
            return false;
        size_t n = std::min<size_t>(reply.size(), answerLength);
        if (n > 0)
            std::memcpy(answer, reply.data(), n);
        returned = uint32_t(n);
        return true;
    }
    uint32_t diskInfoMethod() override { return TELMU_METHOD_OFF; }
    uint32_t diskState() override { return 0; }
    bool deauthenticate(uint32_t&) override { return false; }
    bool mount() override { return false; }
    uint64_t capacitySectors() override { return 0; }
};

std::vector<uint8_t> answerOf(uint8_t cls, uint8_t sub, uint8_t status, size_t length,
                              std::map<size_t, uint8_t> bytes = {})
{
    std::vector<uint8_t> a(length, 0);
    if (length > 0)
        a[0] = cls;
    if (length > 1)
        a[1] = status;
    if (length > 2)
        a[2] = sub;
    for (auto [at, value] : bytes)
        if (at < length)
            a[at] = value;
    return a;
}

struct RequestCase {
    const char* name;
    std::function<std::vector<uint8_t>()> build; // the request bytes up to its length
    uint32_t answerLength;
    std::map<size_t, uint8_t> bytes;             // bytes that must hold these values
    std::vector<std::pair<size_t, std::string>> blocks; // P(password) at an offset
    std::vector<std::pair<size_t, std::string>> names;  // 16-byte name fields
    uint32_t requestLength;
};

const std::string twenty = "ABCDEFGHIJKLMNOPQRST";

#define CASE(NAME, ANSWER, REQLEN, EXPR, ...)                                                                      \
    RequestCase                                                                                                      \
    {                                                                                                                \
        NAME, [] { auto op = EXPR; return std::vector<uint8_t>(op.request(), op.request() + op.requestLength()); }, \
            ANSWER, __VA_ARGS__, REQLEN                                                                              \
    }

TEST(K7Operations, RequestBytesFollowTheProtocolTables)
{
    calsemi::setCipherKey(calsemi::defaultCipherKey());
    std::vector<RequestCase> cases = {
        CASE("GetUsers", 28, 4, NemroOperationAuthGetUsers(), {{0, 0x30}, {2, 0x80}, {3, 0}}, {}, {}),
        CASE("GetUserInfo", 24, 4, NemroOperationAuthGetUserInfo(-56), {{0, 0x30}, {2, 0x81}, {3, 0xC8}}, {}, {}),
        CASE("ChangeUserName", 4, 40, NemroOperationAuthChangeUserName(1, "admin", 257, twenty),
             {{0, 0x30}, {2, 0x82}, {4, 1}, {21, 1}}, {{5, "admin"}}, {{22, twenty.substr(0, 16)}}),
        CASE("AddUser", 4, 56, NemroOperationAuthAddUser(2, "admin", true, "bob", "pw"),
             {{0, 0x30}, {2, 0x83}, {4, 2}, {21, 0x80}, {54, 0}, {55, 0}}, {{5, "admin"}, {38, "pw"}}, {{22, "bob"}}),
        CASE("AddUser ordinary", 4, 56, NemroOperationAuthAddUser(1, "a", false, "u", "p"), {{21, 0x01}}, {}, {}),
        CASE("ChangeUserType", 4, 24, NemroOperationAuthChangeUserType(1, "admin", 3, false),
             {{0, 0x30}, {2, 0x84}, {4, 1}, {21, 3}, {22, 0x01}, {23, 0}}, {{5, "admin"}}, {}),
        CASE("ChangeUserType admin", 4, 24, NemroOperationAuthChangeUserType(1, "admin", 3, true), {{22, 0x80}}, {}, {}),
        CASE("ChangeUserPassword", 4, 40, NemroOperationAuthChangeUserPassword(1, "admin", 4, "new"),
             {{0, 0x30}, {2, 0x85}, {4, 1}, {21, 4}, {38, 0}, {39, 0}}, {{5, "admin"}, {22, "new"}}, {}),
        CASE("DeleteUser", 4, 24, NemroOperationAuthDeleteUser(1, "admin", 5),
             {{0, 0x30}, {2, 0x86}, {4, 1}, {21, 5}, {22, 0}}, {{5, "admin"}}, {}),
        CASE("GetToken", 24, 4, NemroOperationAuthGetToken(), {{0, 0x30}, {2, 0x87}}, {}, {}),
        CASE("DisableEncryption", 4, 24, NemroOperationAuthDisableEncryption(6, "pw"),
             {{0, 0x30}, {2, 0x88}, {4, 6}, {21, 0}}, {{5, "pw"}}, {}),
        CASE("CheckPassword", 4, 24, NemroOperationAuthCheckPassword(7, "pw"), {{0, 0x30}, {2, 0x89}, {4, 7}},
             {{5, "pw"}}, {}),
        CASE("Unlock", 4, 20, NemroOperationAuthUnlock("pw"), {{0, 0x30}, {1, 0}, {2, 0x10}, {3, 0}}, {{4, "pw"}}, {}),
        CASE("GetStatus", 16, 4, calsemi::TelMuOperationAuthGetStatus(), {{0, 0x30}, {2, 0x40}}, {}, {}),
        CASE("GetButton", 8, 4, NemroOperationGetButton(), {{0, 0x20}, {2, 0x00}}, {}, {}),
        CASE("GetCapabilities", 44, 4, NemroOperationGetCapabilities(), {{0, 0x08}, {2, 0x10}}, {}, {}),
        CASE("GetRAIDMode", 44, 4, NemroOperationGetRAIDMode(), {{0, 0x08}, {2, 0x10}}, {}, {}),
        CASE("Identify", 32, 4, NemroOperationIdentify(), {{0, 0x08}, {2, 0x20}}, {}, {}),
        CASE("GetDeviceName", 72, 4, NemroOperationGetDeviceName(), {{0, 0x10}, {2, 0x00}}, {}, {}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> request = c.build();
        ASSERT_EQ(request.size(), c.requestLength);
        EXPECT_EQ(request[1], 0);
        std::vector<bool> explained(request.size(), false);
        explained[0] = explained[1] = explained[2] = explained[3] = true;
        for (auto [at, value] : c.bytes) {
            ASSERT_LT(at, request.size());
            EXPECT_EQ(request[at], value) << "byte " << at;
            explained[at] = true;
        }
        for (const auto& [at, password] : c.blocks) {
            Block16 expected = protectedBlock(password);
            EXPECT_EQ(0, std::memcmp(request.data() + at, expected.data(), 16)) << "block at " << at;
            for (size_t i = 0; i < 16; ++i)
                explained[at + i] = true;
        }
        for (const auto& [at, name] : c.names) {
            std::array<uint8_t, 16> field{};
            std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 16));
            EXPECT_EQ(0, std::memcmp(request.data() + at, field.data(), 16)) << "name at " << at;
            for (size_t i = 0; i < 16; ++i)
                explained[at + i] = true;
        }
        // The full cases list every field: whatever they do not name is 0.
        if (c.bytes.size() > 2) {
            for (size_t i = 0; i < request.size(); ++i) {
                if (!explained[i]) {
                    EXPECT_EQ(request[i], 0) << "unfilled byte " << i;
                }
            }
        }
    }
    EXPECT_EQ(NemroOperationAuthGetUsers().answerLength(), 28u);
    EXPECT_EQ(NemroOperationAuthGetToken().answerLength(), 24u);
    EXPECT_EQ(NemroOperationGetDeviceName().answerLength(), 72u);
    EXPECT_EQ(calsemi::TelMuOperationAuthGetStatus().answerLength(), 16u);
}

TEST(K7Operations, SetDeviceNameCopiesTheWholeBuffer)
{
    std::array<uint8_t, 64> name{};
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = uint8_t(i + 1);
    NemroOperationSetDeviceName op(name);
    ASSERT_EQ(op.requestLength(), 68u);
    EXPECT_EQ(op.answerLength(), 4u);
    EXPECT_EQ(op.request()[0], 0x10);
    EXPECT_EQ(op.request()[2], 0x01);
    EXPECT_EQ(0, std::memcmp(op.request() + 4, name.data(), 64));
}

struct AnswerCase {
    const char* name;
    std::vector<uint8_t> reply;
    std::function<std::string(FakeChannel&)> read; // sends and reads; returns "valid|field"
    std::string expected;
};

template <typename Op>
Op makeOperation()
{
    return Op();
}

template <>
NemroOperationAuthGetUserInfo makeOperation()
{
    return NemroOperationAuthGetUserInfo(3);
}

template <typename Op, typename Read>
std::function<std::string(FakeChannel&)> reading(Read read)
{
    return [read](FakeChannel& channel) {
        Op op = makeOperation<Op>();
        channel.sendOperation(op);
        return std::string(op.isValid() ? "valid|" : "invalid|") + read(op);
    };
}

std::string numbersText(const std::vector<int>& numbers)
{
    std::string text;
    // Appended piece by piece: GCC 12's release build takes the joined temporary for an overlap.
    for (int n : numbers) {
        if (!text.empty())
            text += ',';
        text += std::to_string(n);
    }
    return text;
}

TEST(K7Operations, AnswersAreDecodedOnlyWithinTheBytesReturned)
{
    auto users = [](uint8_t count, std::vector<uint8_t> numbers, size_t length, uint8_t status = 0) {
        std::map<size_t, uint8_t> bytes{{6, count}};
        for (size_t i = 0; i < numbers.size(); ++i)
            bytes[7 + i] = numbers[i];
        return answerOf(0x30, 0x80, status, length, bytes);
    };
    auto usersRead = reading<NemroOperationAuthGetUsers>([](auto& op) { return numbersText(op.numbers()); });
    std::vector<uint8_t> fullUsers = users(30, {}, 28);
    for (size_t i = 7; i < 28; ++i)
        fullUsers[i] = uint8_t(i);
    std::vector<int> past21Numbers;
    for (int i = 7; i < 28; ++i)
        past21Numbers.push_back(i);
    past21Numbers.insert(past21Numbers.end(), 9, 0);
    std::string past21 = numbersText(past21Numbers);
    std::vector<AnswerCase> cases = {
        {"users", users(3, {1, 2, 0xC8}, 28), usersRead, "valid|1,2,-56"},
        {"users with a count past 21", fullUsers, usersRead, "valid|" + past21},
        {"users cut after two numbers", users(3, {1, 2, 3}, 9), usersRead, "valid|1,2,0"},
        {"users without the count byte", users(3, {1, 2, 3}, 6), usersRead, "invalid|"},
        {"users with a status", users(2, {1, 2}, 28, 2), usersRead, "invalid|1,2"},
        {"user info", answerOf(0x30, 0x81, 0, 24, {{7, 0x80}, {8, 'a'}, {9, 'n'}, {10, 'n'}}),
         reading<NemroOperationAuthGetUserInfo>([](auto& op) { return std::to_string(op.userType()) + "," + op.name(); }),
         "valid|128,ann"},
        {"user info of 16 bytes without a zero",
         [] {
             auto a = answerOf(0x30, 0x81, 0, 24, {{7, 1}});
             std::memcpy(a.data() + 8, "ABCDEFGHIJKLMNOP", 16);
             return a;
         }(),
         reading<NemroOperationAuthGetUserInfo>([](auto& op) { return op.name(); }), "valid|ABCDEFGHIJKLMNOP"},
        {"user info without the type byte", answerOf(0x30, 0x81, 0, 7),
         reading<NemroOperationAuthGetUserInfo>([](auto& op) { return std::to_string(op.userType()); }), "invalid|0"},
        {"button held", answerOf(0x20, 0, 0, 8), reading<NemroOperationGetButton>([](auto& op) {
             return std::string(op.isPressed() ? "held" : "released");
         }),
         "valid|held"},
        {"button released", answerOf(0x20, 0, 0, 8, {{7, 1}}),
         reading<NemroOperationGetButton>([](auto& op) { return std::string(op.isPressed() ? "held" : "released"); }),
         "valid|released"},
        {"button answer of 4 bytes", answerOf(0x20, 0, 0, 4),
         reading<NemroOperationGetButton>([](auto& op) { return std::string(op.isValid() ? "valid" : "-"); }),
         "invalid|-"},
        {"capability bits", answerOf(0x08, 0x10, 0, 44, {{7, 3}}),
         reading<NemroOperationGetCapabilities>([](auto& op) { return std::to_string(op.capabilityBits()); }), "valid|3"},
        {"capability bits with status 1", answerOf(0x08, 0x10, 1, 44, {{7, 3}}),
         reading<NemroOperationGetCapabilities>([](auto& op) { return std::to_string(op.capabilityBits()); }),
         "invalid|0"},
        {"RAID record with status 1 decoded as it stands",
         answerOf(0x08, 0x10, 1, 44, {{4, 0x80}, {7, 3}, {9, 11}, {25, 0x0F}, {26, 0x42}, {27, 0x40}, {43, 7}}),
         reading<NemroOperationGetRAIDMode>([](auto& op) {
             CapabilitiesRecord r = op.capabilities();
             return std::to_string(r.capabilityFlags) + "," + std::to_string(r.raidModeSelected) + ","
                 + std::to_string(r.raid0Size) + "," + std::to_string(r.raid1Size);
         }),
         "invalid|2147483651,11,1000000,7"},
        {"identify", [] {
             auto a = answerOf(0x08, 0x20, 0, 32, {{4, 0x3A}, {5, 0x5C}, {6, 0x10}, {7, 0x60}});
             std::memcpy(a.data() + 8, "Nemro k7", 8);
             for (int i = 0; i < 8; ++i)
                 a[24 + i] = uint8_t(0xA0 + i);
             return a;
         }(),
         reading<NemroOperationIdentify>([](auto& op) {
             char id[32];
             std::snprintf(id, sizeof id, "%llX", (unsigned long long)op.uniqueId());
             return std::to_string(op.vendorId()) + "," + std::to_string(op.productId()) + "," + op.text() + "," + id;
         }),
         "valid|14940,4192,Nemro k7,A0A1A2A3A4A5A6A7"},
        {"identify of 31 bytes", answerOf(0x08, 0x20, 0, 31, {{4, 0x3A}, {30, 1}}),
         reading<NemroOperationIdentify>([](auto& op) { return std::to_string(op.uniqueId()); }), "invalid|256"},
        {"name", [] {
             auto a = answerOf(0x10, 0, 0, 72);
             std::memcpy(a.data() + 4, "NameMy disk", 11);
             return a;
         }(),
         reading<NemroOperationGetDeviceName>([](auto& op) { return op.name().value_or("<none>"); }), "valid|My disk"},
        {"name without its tag", [] {
             auto a = answerOf(0x10, 0, 0, 72);
             std::memcpy(a.data() + 4, "NAMEMy disk", 11);
             return a;
         }(),
         reading<NemroOperationGetDeviceName>([](auto& op) { return op.name().value_or("<none>"); }), "valid|<none>"},
        {"name cut within its field", [] {
             auto a = answerOf(0x10, 0, 0, 12);
             std::memcpy(a.data() + 4, "NameABCD", 8);
             return a;
         }(),
         reading<NemroOperationGetDeviceName>([](auto& op) { return op.name().value_or("<none>"); }), "valid|ABCD"},
        {"status of 15 bytes", answerOf(0x30, 0x40, 0, 15, {{8, 3}}),
         reading<calsemi::TelMuOperationAuthGetStatus>([](auto&) { return std::string(); }), "invalid|"},
        {"status of 16 bytes", answerOf(0x30, 0x40, 0, 16, {{8, 3}}),
         reading<calsemi::TelMuOperationAuthGetStatus>([](auto& op) { return std::to_string(op.authState()); }),
         "valid|3"},
        // The token fills bytes 8 to 23: an answer of 23 bytes lacks its last byte.
        {"token of 23 bytes", answerOf(0x30, 0x87, 0, 23),
         reading<NemroOperationAuthGetToken>([](auto&) { return std::string(); }), "invalid|"},
        {"token of 24 bytes", answerOf(0x30, 0x87, 0, 24),
         reading<NemroOperationAuthGetToken>([](auto&) { return std::string(); }), "valid|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        channel.reply = c.reply;
        EXPECT_EQ(c.read(channel), c.expected);
    }
}

TEST(K7Operations, ValidityOfOperationsWithoutPayload)
{
    struct Case {
        size_t length;
        uint8_t status;
        bool valid;
    } cases[] = {{3, 0, false}, {4, 0, true}, {28, 2, false}, {0, 0, false}};
    for (const auto& c : cases) {
        FakeChannel channel;
        channel.reply = answerOf(0x30, 0x89, c.status, c.length);
        NemroOperationAuthCheckPassword op(1, "x");
        EXPECT_TRUE(channel.sendOperation(op));
        EXPECT_EQ(op.isValid(), c.valid) << c.length << " bytes, status " << int(c.status);
    }
    // A status answer of 12 bytes is not valid whatever its status.
    FakeChannel channel;
    channel.reply = answerOf(0x30, 0x40, 0, 12);
    calsemi::TelMuOperationAuthGetStatus status;
    channel.sendOperation(status);
    EXPECT_FALSE(status.isValid());
}

TEST(K7Operations, AnAnswerThatIsNotValidIsReportedOnceAndRaisedOnRequest)
{
    FakeChannel channel;
    channel.carried = false;
    calsemi::TelMuOperationAuthGetStatus status;
    EXPECT_FALSE(channel.sendOperation(status));
    EXPECT_FALSE(status.isValid());
    testing::internal::CaptureStderr();
    const auto& bytes = status.response(false);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "Response not valid: cmd 30:i40:v00, status 00\n");
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    testing::internal::CaptureStderr();
    try {
        status.authState();
        ADD_FAILURE() << "no exception";
    } catch (const calsemi::Exception& e) {
        EXPECT_STREQ(e.what(), "Response not valid: cmd 30:i40:v00, status 00");
    }
    testing::internal::GetCapturedStderr();
}

TEST(K7Operations, TheExceptionTextNeverCarriesThePasswordBlock)
{
    FakeChannel channel;
    channel.reply = answerOf(0x30, 0x10, 2, 4);
    NemroOperationAuthUnlock unlock("hunter2-secret");
    channel.sendOperation(unlock);
    testing::internal::CaptureStderr();
    unlock.response(false);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "Response not valid: cmd 30:i10:v00, status 02\n");
}

template <class Op, class... Args>
std::function<void(calsemi::CommsCapableDevice&)> sending(Args... args)
{
    return [=](calsemi::CommsCapableDevice& device) {
        Op op(args...);
        device.sendOperation(op);
    };
}

// What carries a password block or a token goes the transport's secret way (which keeps no copy
// of the bytes); the rest, the button poll among them, the plain one.
TEST(K7Operations, PasswordBlocksAndTokensGoTheSecretWayAndNothingElse)
{
    const std::string pw = "pw";
    struct Case {
        const char* name;
        std::function<void(calsemi::CommsCapableDevice&)> send;
        bool secret;
    } cases[] = {
        {"unlock", sending<NemroOperationAuthUnlock>(pw), true},
        {"check password", sending<NemroOperationAuthCheckPassword>(1, pw), true},
        {"add user", sending<NemroOperationAuthAddUser>(0, pw, true, std::string("u"), pw), true},
        {"change password", sending<NemroOperationAuthChangeUserPassword>(1, pw, 2, pw), true},
        {"change name", sending<NemroOperationAuthChangeUserName>(1, pw, 2, std::string("n")), true},
        {"change type", sending<NemroOperationAuthChangeUserType>(1, pw, 2, false), true},
        {"delete user", sending<NemroOperationAuthDeleteUser>(1, pw, 2), true},
        {"disable encryption", sending<NemroOperationAuthDisableEncryption>(1, pw), true},
        {"token", sending<NemroOperationAuthGetToken>(), true},
        {"button", sending<NemroOperationGetButton>(), false},
        {"identify", sending<NemroOperationIdentify>(), false},
        {"users", sending<NemroOperationAuthGetUsers>(), false},
        {"user info", sending<NemroOperationAuthGetUserInfo>(1), false},
        {"status", sending<calsemi::TelMuOperationAuthGetStatus>(), false},
    };
    for (const Case& c : cases) {
        FakeChannel channel;
        c.send(channel);
        EXPECT_EQ(channel.secretExchanges, c.secret ? 1 : 0) << c.name;
        EXPECT_FALSE(channel.lastRequest.empty()) << c.name;
    }
}

TEST(K7PasswordBlock, TeaMatchesTheSharedVectors)
{
    for (const auto& v : nsh::test::kK7TeaVectors) {
        calsemi::CipherKey key = calsemi::CipherKey::fromBytes(v.key);
        Block16 out, back;
        calsemi::teaEncipher(key, v.plain, out);
        EXPECT_EQ(out, v.cipher);
        calsemi::teaDecipher(key, v.cipher, back);
        EXPECT_EQ(back, v.plain);
    }
}

TEST(K7PasswordBlock, PaddingKeepsTheFirstSixteenBytes)
{
    struct Case {
        std::string password;
        std::string block; // the 16 bytes
    } cases[] = {
        {"", std::string(16, '\0')},
        {"abcdefghijklmno", "abcdefghijklmno" + std::string(1, '\0')},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnopq", "abcdefghijklmnop"},
    };
    for (const auto& c : cases) {
        Block16 block;
        calsemi::padPasswordBlock(c.password, block);
        EXPECT_EQ(std::string(block.begin(), block.end()), c.block) << c.password.size() << " bytes";
    }
    EXPECT_EQ(protectedBlock("abcdefghijklmnopXYZ"), protectedBlock("abcdefghijklmnopq"));
    // The empty password is the encipherment of 16 zero bytes; the default key's vectors hold.
    calsemi::setCipherKey(calsemi::defaultCipherKey());
    Block16 zero{}, expected;
    calsemi::teaEncipher(calsemi::defaultCipherKey(), zero, expected);
    EXPECT_EQ(protectedBlock(""), expected);
    EXPECT_EQ(protectedBlock("secret"), nsh::test::kK7TeaVectors[2].cipher);
}

TEST(K7PasswordBlock, ApplyTokenXorsEveryProtectedBlockInPlace)
{
    Block16 token;
    for (size_t i = 0; i < 16; ++i)
        token[i] = uint8_t(0x11 * (i + 1));
    auto xored = [&](const std::string& password) {
        Block16 out;
        calsemi::xorBlock16(protectedBlock(password), token, out);
        return out;
    };
    NemroOperationAuthAddUser add(1, "admin", false, "name", "pw");
    applyToken(add, token);
    EXPECT_EQ(0, std::memcmp(add.request() + 5, xored("admin").data(), 16));
    EXPECT_EQ(0, std::memcmp(add.request() + 38, xored("pw").data(), 16));
    EXPECT_EQ(0, std::memcmp(add.request() + 22, "name", 4)); // the name is not touched
    NemroOperationAuthChangeUserPassword change(1, "admin", 2, "pw");
    applyToken(change, token);
    EXPECT_EQ(0, std::memcmp(change.request() + 5, xored("admin").data(), 16));
    EXPECT_EQ(0, std::memcmp(change.request() + 22, xored("pw").data(), 16));
    NemroOperationAuthUnlock unlock("pw");
    applyToken(unlock, token);
    EXPECT_EQ(0, std::memcmp(unlock.request() + 4, xored("pw").data(), 16));
}

// The protected command sequence against the drive model.
class K7ProtectedCommands : public testing::Test {
protected:
    void SetUp() override { calsemi::setCipherKey(calsemi::defaultCipherKey()); }

    std::optional<Block16> token()
    {
        NemroOperationAuthGetToken op;
        if (!device.sendOperation(op) || !op.isValid())
            return std::nullopt;
        return op.token();
    }

    template <typename Op>
    bool sendProtected(Op& op)
    {
        auto t = token();
        if (!t)
            return false;
        applyToken(op, *t);
        return device.sendOperation(op) && op.isValid();
    }

    k7test::K7Loopback device;
};

TEST_F(K7ProtectedCommands, AFreshTokenAndTheRightPasswordSucceedAndAReusedTokenFails)
{
    NemroOperationAuthAddUser first(0, "", true, "admin", "right");
    ASSERT_TRUE(sendProtected(first));

    NemroOperationAuthCheckPassword right(1, "right");
    EXPECT_TRUE(sendProtected(right));
    NemroOperationAuthCheckPassword wrong(1, "wrong");
    EXPECT_FALSE(sendProtected(wrong));

    // The same request bytes again: the token they were made with is spent.
    auto t = token();
    ASSERT_TRUE(t);
    NemroOperationAuthCheckPassword once(1, "right");
    applyToken(once, *t);
    ASSERT_TRUE(device.sendOperation(once));
    EXPECT_TRUE(once.isValid());
    ASSERT_TRUE(device.sendOperation(once));
    EXPECT_FALSE(once.isValid());

    // A token fetched but not applied: the block does not open.
    auto unused = token();
    ASSERT_TRUE(unused);
    NemroOperationAuthCheckPassword plain(1, "right");
    ASSERT_TRUE(device.sendOperation(plain));
    EXPECT_FALSE(plain.isValid());
}

TEST_F(K7ProtectedCommands, ADriveWithAnotherKeyRefusesTheService)
{
    k7test::K7Loopback other("00112233445566778899aabbccddeeff");
    NemroOperationAuthGetToken t;
    ASSERT_TRUE(other.sendOperation(t));
    NemroOperationAuthAddUser first(0, "", true, "admin", "right");
    applyToken(first, t.token());
    ASSERT_TRUE(other.sendOperation(first));
    ASSERT_TRUE(first.isValid()); // the first user is taken as the drive reads it
    NemroOperationAuthGetToken t2;
    ASSERT_TRUE(other.sendOperation(t2));
    NemroOperationAuthCheckPassword check(1, "right");
    applyToken(check, t2.token());
    ASSERT_TRUE(other.sendOperation(check));
    // Token and block both deciphered under different keys: the password does not match.
    EXPECT_FALSE(check.isValid());
}

TEST(K7CommsDevice, APathLongerThanItsFieldIsRefusedNotCut)
{
    std::wstring longPath = L"\\\\.\\TELMUDRV\\Device\\" + std::wstring(200, L'A');
    calsemi::CommsCapableDeviceWinImpl device(longPath, L"disk");
    EXPECT_TRUE(device.filterPath().empty());
    calsemi::CommsCapableDeviceWinImpl fits(std::wstring(199, L'B'), L"disk");
    EXPECT_EQ(fits.filterPath().size(), 199u);
}

// The service's road to the filter driver, with the machine's both sides in this process: a
// password command's frames (the open, the command, the close, and their answers) leave no copy
// of its password block among either side's recent frames, where a plain command's stay (which
// shows the search finds them). The disk is missing: the frames go all the same.
TEST(K7CommsDevice, APasswordCommandLeavesNoCopyOfItsBlockAmongTheRecentFrames)
{
    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
    calsemi::CommsCapableDeviceWinImpl device(L"\\\\.\\TELMUDRV\\Device\\00000042", L"disk");
    const std::string password = "a password of this test alone";
    NemroOperationAuthCheckPassword check(1, password);
    device.sendOperation(check);
    const Block16 block = protectedBlock(password);
    EXPECT_FALSE(nsh::device::wire::recentFramesHold(nsh::device::wire::toHex(block.data(), block.size())));

    std::array<uint8_t, NemroOperationSetDeviceName::kNameLength> name{};
    std::memcpy(name.data(), "a name of this test alone", 25);
    NemroOperationSetDeviceName plain(name);
    device.sendOperation(plain);
    EXPECT_TRUE(nsh::device::wire::recentFramesHold(nsh::device::wire::toHex(name.data(), 25)));
}

TEST(K7CommsDevice, AMissingDiskGivesEveryFailureValue)
{
    // No machine answers: the path cannot be opened, as for a disk that was removed.
    nsh::test::TempRoot root;
    calsemi::CommsCapableDeviceWinImpl device(L"\\\\.\\TELMUDRV\\Device\\00000042", L"disk");
    EXPECT_EQ(device.interfaceType(), calsemi::kInterfaceUnknown);
    EXPECT_EQ(device.diskInfoMethod(), TELMU_METHOD_OFF);
    EXPECT_EQ(device.capacitySectors(), 0u);
    EXPECT_EQ(device.diskState(), 0u);
    uint32_t state = 77;
    EXPECT_FALSE(device.deauthenticate(state));
    EXPECT_EQ(state, 77u);
    EXPECT_FALSE(device.mount());
    NemroOperationGetButton button;
    EXPECT_FALSE(device.sendOperation(button));
    EXPECT_FALSE(button.isValid());
}

} // namespace
