// The bus message text form: the worked example byte for byte, round trips, malformed texts, and
// the serialization library's own reader taking what we write.
#include "common/bus/DispatcherMessage.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace {

const std::string kServiceRoot = "com.nemro.storagehub.service.dispatcherroot";

DispatcherMessage registrationRequest()
{
    return DispatcherMessage("Command_RegisterNotificationObject",
                             {"DeviceArrayDispatcherObject", "NemroStorageHub.exe:2816"}, "", kServiceRoot,
                             "DeviceArrayDispatcherObject", "NemroStorageHub.exe:2816");
}

TEST(DispatcherMessageTest, WorkedExampleByteForByte)
{
    const std::string expected =
        "22 serialization::archive 5 0 0 34 Command_RegisterNotificationObject 0 0 2 0 "
        "27 DeviceArrayDispatcherObject 24 NemroStorageHub.exe:2816 0  43 com.nemro.storagehub.service.dispatcherroot "
        "27 DeviceArrayDispatcherObject 24 NemroStorageHub.exe:2816\n";
    auto message = registrationRequest();
    EXPECT_EQ(message.toText(), expected);
    EXPECT_EQ(message.toText().size(), 246u);
    EXPECT_EQ(&message.toText(), &message.toText()); // built once

    DispatcherMessage answer("Command_RegisterNotificationObject_Result", {"1"}, "DeviceArrayDispatcherObject",
                             "NemroStorageHub.exe:2816", "", "");
    EXPECT_EQ(answer.toText(), "22 serialization::archive 5 0 0 41 Command_RegisterNotificationObject_Result 0 0 1 0 1 1 "
                               "27 DeviceArrayDispatcherObject 24 NemroStorageHub.exe:2816 0  0 \n");
}

TEST(DispatcherMessageTest, RoundTrips)
{
    const std::vector<DispatcherMessage> cases = {
        {"Command_SendMePresentDevices", {}, "", kServiceRoot, "Obj", "NemroStorageHub:2816"},
        {"Command_SetName", {""}, "ABC", kServiceRoot, "", ""},
        {"Command_SetName", {"My Drive", " lead and trail ", "two\nlines\r\n", "\ttab"}, "ABC_2", kServiceRoot, "x", "y"},
        {"", {"", ""}, "", "", "", ""},
        {"Bytes", {"\xc3\xa9\xff\x01 22 serialization::archive"}, "o", "r", "o2", "r2"},
    };
    for (const auto& message : cases) {
        auto read = DispatcherMessage::fromText(message.toText());
        ASSERT_TRUE(read.has_value()) << message.toText();
        EXPECT_EQ(read->command(), message.command());
        EXPECT_EQ(read->arguments(), message.arguments());
        EXPECT_EQ(read->receiverObject(), message.receiverObject());
        EXPECT_EQ(read->receiverRoot(), message.receiverRoot());
        EXPECT_EQ(read->replyToObject(), message.replyToObject());
        EXPECT_EQ(read->replyToRoot(), message.replyToRoot());
        EXPECT_EQ(read->toText(), message.toText());
    }
    EXPECT_NE(cases[0].toText().find(" 0 0 0 0 0  "), std::string::npos); // no arguments: four zeros
}

TEST(DispatcherMessageTest, ReaderToleratesWhiteSpaceRunsAndTrailingText)
{
    auto read = DispatcherMessage::fromText("22 serialization::archive\n\n5   0\t0 1 c 0 0 1 0 2 ab 0  1 r 0  0 trailing");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->command(), "c");
    EXPECT_EQ(read->arguments(), std::vector<std::string>{"ab"});
    EXPECT_EQ(read->receiverRoot(), "r");
    // Older library versions are accepted.
    EXPECT_TRUE(DispatcherMessage::fromText("22 serialization::archive 4 0 0 1 c 0 0 0 0 0  0  0  0 \n"));
}

TEST(DispatcherMessageTest, MalformedTextsAreParseFailures)
{
    const std::string good = registrationRequest().toText();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"altered signature", replaced("serialization::archive", "serialization::archivE")},
        {"short signature", replaced("22 serialization::archive", "21 serialization::archiv")},
        {"version 6", replaced("archive 5", "archive 6")},
        {"cut inside a string", good.substr(0, 120)},
        {"cut before the last field", good.substr(0, good.rfind("24 "))},
        {"empty", ""},
        {"huge string length", replaced("34 Command", "18446744073709551615 Command")},
        {"length overflow", replaced("34 Command", "99999999999999999999999 Command")},
        {"huge element count", replaced("0 0 2 0 27", "0 0 4000000000 0 27")},
        {"count beyond the text", replaced("0 0 2 0 27", "0 0 90 0 27")},
        {"non-number", replaced("0 0 2 0 27", "0 0 x 0 27")},
        {"negative number", replaced("0 0 2 0 27", "0 0 -2 0 27")},
        {"tracking level 1", replaced("5 0 0", "5 1 0")},
        {"class version 1", replaced("0 0 2 0", "0 1 2 0")},
        {"item version 1", replaced("0 0 2 0", "0 0 2 1")},
        {"zero byte", replaced("Command_", std::string("Comm\0nd_", 8))},
    };
    for (const auto& [what, text] : cases)
        EXPECT_FALSE(DispatcherMessage::fromText(text).has_value()) << what;
}

TEST(DispatcherMessageTest, ArgumentSlots)
{
    EXPECT_EQ(makeDispatcherArguments("one", kNoDispatcherArg, "three"), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(makeDispatcherArguments(), std::vector<std::string>{});
    EXPECT_EQ(makeDispatcherArguments("", "NoDispatcherArg", "", "4", "5", "6", "7", "8"),
              (std::vector<std::string>{"", "", "4", "5", "6", "7", "8"}));
}

TEST(DispatcherMessageTest, Describe)
{
    DispatcherMessage message("Command_GetName", {"a", "b"}, "ABC", kServiceRoot, "o", "NemroStorageHub:1");
    EXPECT_EQ(message.describe(), "\nMessage{\n\tCommand=Command_GetName\n\tReceiver=" + kServiceRoot
                                      + ":ABC\n\tReplyTo=NemroStorageHub:1:o\n\tArguments (2) :\n\t\ta\n\t\tb\n\t)\n}\n");
}

TEST(DispatcherMessageTest, DescribeWithholdsTheArgumentsOfPasswordCommands)
{
    for (const char* command : {"Command_Unlock", "Command_DisableEncryption", "Command_AddUser", "Command_RemoveUser",
                                "Command_CheckUserPassword", "Command_ChangeUserName", "Command_ChangeUserPassword",
                                "Command_ChangeUserIsAdmin"}) {
        DispatcherMessage message(command, {"1", "s3cret-Pa55"}, "ABC", kServiceRoot, "o", "NemroStorageHub:1");
        std::string text = message.describe();
        EXPECT_EQ(text.find("s3cret-Pa55"), std::string::npos) << command;
        EXPECT_NE(text.find("Arguments (2)"), std::string::npos) << command;
        EXPECT_NE(text.find(command), std::string::npos);
    }
    // Names are exact: another letter case is not a password command (and is refused by its receiver).
    DispatcherMessage other("Command_unlock", {"1", "visible"}, "ABC", kServiceRoot, "o", "r");
    EXPECT_NE(other.describe().find("visible"), std::string::npos);
}

// The library's reader sees the message as a class holding a command, a vector of strings and four
// strings; the class and the vector each carry class information.
struct LibraryMessage {
    std::string command;
    std::vector<std::string> arguments;
    std::string receiverObject, receiverRoot, replyToObject, replyToRoot;
    template <class Archive>
    void serialize(Archive& archive, unsigned int)
    {
        archive & command & arguments & receiverObject & receiverRoot & replyToObject & replyToRoot;
    }
};

TEST(DispatcherMessageTest, TheSerializationLibraryReadsWhatWeWrite)
{
    const std::vector<DispatcherMessage> cases = {
        registrationRequest(),
        {"Command_SetName", {"", "two words", "line\nfeed"}, "ABC", kServiceRoot, "", ""},
        {"Notification_DeviceDisappeared", {}, "", "NemroStorageHub:2816", "", ""},
    };
    for (const auto& message : cases) {
        std::istringstream in(message.toText());
        boost::archive::text_iarchive archive(in);
        LibraryMessage read;
        archive >> read;
        EXPECT_EQ(read.command, message.command());
        EXPECT_EQ(read.arguments, message.arguments());
        EXPECT_EQ(read.receiverObject, message.receiverObject());
        EXPECT_EQ(read.receiverRoot, message.receiverRoot());
        EXPECT_EQ(read.replyToObject, message.replyToObject());
        EXPECT_EQ(read.replyToRoot, message.replyToRoot());
    }
}

} // namespace
