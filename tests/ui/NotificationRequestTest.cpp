// The request a program is handed on its command line: read back from the arguments that carry it,
// and anything else on a command line (outside input) taken as no request.
#include "ui/NMNotificationWindow.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::optional<NotificationRequest> readBack(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return requestFromArguments(static_cast<int>(words.size()), argv.data());
}

TEST(NotificationRequestTest, ARequestIsReadFromItsArgumentsAndAnythingElseIsNone)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<uint64_t> code;
        std::string deviceId;
    } cases[] = {
        {{"NemroStorageHub"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request", "104", "NM104C000001"}, 104, "NM104C000001"},
        // Other arguments around it; an identifier with blanks is one word.
        {{"NemroStorageHub", "--sync", "--request", "105", "NEMRO D2 0123"}, 105, "NEMRO D2 0123"},
        // The identifier's bytes are decoded as UTF-8, as WM_COPYDATA's are.
        {{"NemroStorageHubStatusItem", "--request", "1", "caf\xC3\xA9"}, 1, "caf\xC3\xA9"},
        {{"NemroStorageHub", "--request", "104"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request", "", "NM1"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request", "10x", "NM1"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request", "-1", "NM1"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request", "99999999999999999999999", "NM1"}, std::nullopt, ""},
        // WM_COPYDATA carries UTF-8 text: an identifier that is not UTF-8 is no request.
        {{"NemroStorageHub", "--request", "107", "\xff\xfe\x80"}, std::nullopt, ""},
        {{"NemroStorageHub", "--request", "107", "NM\xC3"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::optional<NotificationRequest> request = readBack(c.words);
        ASSERT_EQ(request.has_value(), c.code.has_value());
        if (request) {
            EXPECT_EQ(request->code, *c.code);
            EXPECT_EQ(request->deviceId, c.deviceId);
        }
    }
}

// A request the user chose in the sender reads back as chosen (its window comes with the keyboard),
// another program's as not.
TEST(NotificationRequestTest, TheArgumentsOfARequestReadBackAsThatRequest)
{
    for (bool chosen : {false, true}) {
        SCOPED_TRACE(chosen);
        std::vector<std::string> words{"NemroStorageHub"};
        for (const std::string& word : requestArguments({106, "SN 7", chosen}))
            words.push_back(word);
        std::optional<NotificationRequest> request = readBack(words);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->code, 106u);
        EXPECT_EQ(request->deviceId, "SN 7");
        EXPECT_EQ(request->chosen, chosen);
    }
}

// The making time a request carries, on its command line and in its window message, reads back as
// it was written; one in another form is said and left, the request still taken, and the message's
// identifier is read as before.
TEST(NotificationRequestTest, ARequestsMakingTimeReadsBackFromItsArgumentsAndItsMessage)
{
    std::vector<std::string> words{"NemroStorageHub"};
    for (const std::string& word : requestArguments({104, "SN 7", false, 18446744073709551615ull}))
        words.push_back(word);
    std::optional<NotificationRequest> request = readBack(words);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->made, 18446744073709551615ull);
    EXPECT_EQ(request->deviceId, "SN 7");
    EXPECT_FALSE(readBack({"NemroStorageHub", "--request", "104", "NM1"})->made.has_value());

    for (const char* bad : {"", "12x", "-3", "18446744073709551616", "123456789012345678901"}) {
        SCOPED_TRACE(bad);
        std::vector<std::string> badWords{"NemroStorageHub", "--request", "104", "NM1", "--made", bad, "--sync"};
        std::vector<char*> argv;
        for (auto& word : badWords)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        StartArguments start = readStartArguments(static_cast<int>(badWords.size()), argv.data(), nullptr);
        ASSERT_TRUE(start.request.has_value());
        EXPECT_FALSE(start.request->made.has_value());
        ASSERT_EQ(start.refusals.size(), 1u);
        EXPECT_NE(start.refusals[0].find("--made needs a time in decimal"), std::string::npos) << start.refusals[0];
        // The option's word is its own, never the toolkit's.
        EXPECT_EQ(start.toolkitCount(), 2);
    }

    EXPECT_EQ(madeTimeOfPayload(copyDataPayload("NM1", 42)), 42u);
    EXPECT_EQ(copyDataPayload("NM1", 42), std::string("NM1\0" "42\0", 7));
    for (const std::string& payload : {copyDataPayload("NM1"), std::string("NM1"), std::string("NM1\0" "42", 6),
                                       std::string("NM1\0" "4x2\0", 8), std::string("NM1\0\0", 5)})
        EXPECT_FALSE(madeTimeOfPayload(payload).has_value()) << ::testing::PrintToString(payload);
}

// Each program reads its command line before the toolkit: the request if this program takes its
// code, a line for each refusal, and the words the toolkit is given (never the request's own, never
// a word that is not UTF-8 text, over which the toolkit would stop with a modal box).
TEST(NotificationRequestTest, EachProgramTakesItsOwnCodesAndTheToolkitGetsOnlyUtf8WordsBesideTheRequest)
{
    using Takes = bool (*)(uint64_t);
    const Takes mainProgram = mainProgramTakesStartCode;
    const Takes statusItem = statusItemTakesStartCode;
    struct Case {
        Takes takes;
        std::vector<std::string> words;
        std::optional<uint64_t> code;
        std::string refusal;
        std::vector<std::string> toolkit;
    } cases[] = {
        {mainProgram, {"NemroStorageHub", "--request", "107", "NM1"}, 107, "", {"NemroStorageHub"}},
        {mainProgram, {"NemroStorageHub", "--display", ":3", "--request", "104", "NM1"}, 104, "",
         {"NemroStorageHub", "--display", ":3"}},
        {mainProgram, {"NemroStorageHub", "--chosen", "--request", "104", "NM1"}, 104, "", {"NemroStorageHub"}},
        // The main program's drive and panel selections are its own.
        {mainProgram, {"NemroStorageHub", "--request", "101", "NM1"}, std::nullopt, "code 101 is not taken", {"NemroStorageHub"}},
        {mainProgram, {"NemroStorageHub", "--request", "102", "NM1"}, std::nullopt, "code 102 is not taken", {"NemroStorageHub"}},
        {mainProgram, {"NemroStorageHub", "--request", "107", "\xff\xfe\x80"}, std::nullopt,
         "the device identifier is not UTF-8 text", {"NemroStorageHub"}},
        {mainProgram, {"NemroStorageHub", "--request", "107"}, std::nullopt, "needs a code in decimal", {"NemroStorageHub"}},
        {mainProgram, {"NemroStorageHub", "--request", "104", "NM1", "--request", "105", "NM2"}, 104, "given again",
         {"NemroStorageHub"}},
        // A word of its own that is not UTF-8 is left out for the toolkit, the request still taken.
        {mainProgram, {"NemroStorageHub", "\xff", "--request", "105", "NM1"}, 105, "argument 1 is not UTF-8 text",
         {"NemroStorageHub"}},
        {statusItem, {"NemroStorageHubStatusItem", "--request", "1", "NM1"}, 1, "", {"NemroStorageHubStatusItem"}},
        // Code 2 is the status program's own follow-up; the show-panel codes are the main program's.
        {statusItem, {"NemroStorageHubStatusItem", "--request", "2", "NM1"}, std::nullopt, "code 2 is not taken",
         {"NemroStorageHubStatusItem"}},
        {statusItem, {"NemroStorageHubStatusItem", "--request", "101", "NM1"}, std::nullopt, "code 101 is not taken",
         {"NemroStorageHubStatusItem"}},
        {statusItem, {"NemroStorageHubStatusItem", "--request", "102", "NM1"}, std::nullopt, "code 102 is not taken",
         {"NemroStorageHubStatusItem"}},
        {statusItem, {"NemroStorageHubStatusItem", "--request", "104", "NM1"}, std::nullopt, "code 104 is not taken",
         {"NemroStorageHubStatusItem"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::vector<char*> argv;
        for (auto& word : c.words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        StartArguments start = readStartArguments(static_cast<int>(c.words.size()), argv.data(), c.takes);
        ASSERT_EQ(start.request.has_value(), c.code.has_value());
        if (start.request) {
            EXPECT_EQ(start.request->code, *c.code);
            EXPECT_EQ(start.request->deviceId, "NM1");
        }
        if (c.refusal.empty()) {
            EXPECT_TRUE(start.refusals.empty()) << ::testing::PrintToString(start.refusals);
        } else {
            ASSERT_EQ(start.refusals.size(), 1u) << ::testing::PrintToString(start.refusals);
            EXPECT_NE(start.refusals[0].find(c.refusal), std::string::npos) << start.refusals[0];
        }
        std::vector<std::string> toolkit;
        for (int at = 0; at < start.toolkitCount(); ++at)
            toolkit.push_back(start.toolkitWords[at]);
        EXPECT_EQ(toolkit, c.toolkit);
        EXPECT_EQ(start.toolkitWords.back(), nullptr);
    }
}

} // namespace
