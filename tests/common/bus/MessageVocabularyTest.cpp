// The vocabulary table: exact counts, exact names, the one irregular answer.
#include "common/bus/SecretCommands.h"
#include "common/bus/MessageVocabulary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace {

// The whole table, in order: every name with its argument count and the object that handles it.
TEST(MessageVocabularyTest, TheWholeTableOfNamesAndCounts)
{
    using vocabulary::Handler;
    // One expected entry. Rows are matched to the table by index, so a message added, removed or
    // moved in the vocabulary needs the same change at the same position here.
    struct Row {
        const char* name;
        // The exact number of arguments, or the least number for the one entry that accepts more.
        size_t count;
        Handler handler;
    };
    const Row rows[] = {
        {"Command_RegisterNotificationObject", 2, Handler::Root},
        {"Command_DeregisterNotificationObject", 2, Handler::Root},
        {"Error_NoSuchObject", 2, Handler::Root},
        {"Error_WrongParams", 2, Handler::Root},
        {"Command_SendMePresentDevices", 0, Handler::DeviceController},
        {"Notification_DeviceAppeared", 3, Handler::DeviceController},
        {"Notification_DeviceDisappeared", 1, Handler::DeviceController},
        {"Command_LockCompatibleDevices", 0, Handler::DeviceController},
        {"Notification_LockStatusChanged", 1, Handler::DeviceController},
        {"Notification_DeviceNameChanged", 1, Handler::Features},
        {"Notification_UserListChanged", 1, Handler::Features},
        {"Notification_ButtonStateChanged", 1, Handler::Features},
        {"Command_GetDeviceFeatures", 0, Handler::DeviceOperator},
        {"Command_GetDeviceEvents", 0, Handler::DeviceOperator},
        {"Command_GetDeviceButtonState", 0, Handler::DeviceOperator},
        {"Command_SetDeviceButtonState", 1, Handler::DeviceOperator},
        {"Command_InitEcoManagement", 0, Handler::DeviceOperator},
        {"Command_InitBuzzer", 0, Handler::DeviceOperator},
        {"Command_GetButtonStatus", 0, Handler::Features},
        {"NSHInternal_CheckButtonClicked", 0, Handler::Features},
        {"Command_BuzzerStatus", 1, Handler::Features},
        {"Command_BuzzerSupported", 0, Handler::Features},
        {"Command_EcoManagementStatus", 2, Handler::Features},
        {"Command_IsEcoManagementSupported", 0, Handler::Features},
        {"Command_StandbyImmediate", 0, Handler::Features},
        {"Command_GetDeviceInfo", 0, Handler::Features},
        {"Command_GetDeviceName", 0, Handler::Features},
        {"Command_SetDeviceName", 1, Handler::Features},
        {"Command_GetDeviceSize", 0, Handler::Features},
        {"Command_GetDiskNumber", 0, Handler::Features},
        {"NSHInternal_InitEncryptionStatus", 0, Handler::Features},
        {"Command_Lock", 0, Handler::Features},
        {"Command_Unlock", 2, Handler::Features},
        {"Command_DisableEncryption", 2, Handler::Features},
        {"Command_GetLockStatus", 0, Handler::Features},
        {"Command_GetCapabilities", 0, Handler::Features},
        {"Command_GetUsers", 0, Handler::Features},
        {"GetUsersInfo", 1, Handler::Features},
        {"Command_AddUser", 5, Handler::Features},
        {"Command_RemoveUser", 3, Handler::Features},
        {"Command_CheckUserPassword", 2, Handler::Features},
        {"Command_ChangeUserName", 4, Handler::Features},
        {"Command_ChangeUserPassword", 4, Handler::Features},
        {"Command_ChangeUserIsAdmin", 4, Handler::Features},
    };
    auto table = vocabulary::allMessages();
    // This has to stop the test on a mismatch: the loop runs to the table's size and would read
    // past the end of `rows` if the table were longer.
    ASSERT_EQ(table.size(), std::size(rows));
    for (size_t i = 0; i < table.size(); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(table[i].name, row.name) << i;
        EXPECT_EQ(table[i].argumentCount, row.count) << row.name;
        EXPECT_EQ(table[i].handler, row.handler) << row.name;
        // The lookup must give back the table's own entry, not an equal copy, which is why
        // addresses are compared below. That holds only while `allMessages()` hands out a view of
        // the storage that `findMessage` searches.
        const vocabulary::MessageSpec* found = vocabulary::findMessage(row.name);
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found, &table[i]) << row.name;
        // Exact counts, except the deregistration, which takes at least its count.
        bool atLeast = std::string_view(row.name) == "Command_DeregisterNotificationObject";
        EXPECT_EQ(found->minimumOnly, atLeast) << row.name;
        EXPECT_TRUE(vocabulary::takesArgumentCount(row.name, row.count)) << row.name;
        // One argument too many tells the two kinds of count apart. Command_Unlock, with count 2,
        // takes 2 but neither 3 nor 1; Command_DeregisterNotificationObject, also with count 2,
        // takes 2 and 3 but not 1.
        EXPECT_EQ(vocabulary::takesArgumentCount(row.name, row.count + 1), atLeast) << row.name;
        // The count is unsigned, so 0 - 1 would wrap to the largest `size_t` instead of testing
        // one argument too few.
        if (row.count > 0) {
            EXPECT_FALSE(vocabulary::takesArgumentCount(row.name, row.count - 1)) << row.name;
        }
        // Names are case-sensitive.
        std::string lower = row.name;
        // The cast to `unsigned char` is needed because `std::tolower` is undefined for negative
        // values other than EOF. Each name in the rows has a capital letter, so its lowered form
        // always differs from the original.
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(vocabulary::findMessage(lower), nullptr) << row.name;
    }
    EXPECT_EQ(vocabulary::findMessage("Command_Nothing"), nullptr);
    // An unknown name takes no count at all, not even the zero that would suit a command without
    // arguments.
    EXPECT_FALSE(vocabulary::takesArgumentCount("Command_Nothing", 0));
}

TEST(MessageVocabularyTest, ResultNamesAndUniqueEntries)
{
    EXPECT_EQ(vocabulary::resultName("Command_Lock"), "Command_Lock_Result");
    // The irregular answer loses the "s" of "Users"; simply appending the suffix would give
    // GetUsersInfo_Result.
    EXPECT_EQ(vocabulary::resultName("GetUsersInfo"), "GetUserInfo_Result");
    // `insert` reports false in `second` for a name already present, so a duplicate fails at its
    // second entry. The set holds views, which rely on the table's strings outliving it.
    std::set<std::string_view> names;
    for (const auto& spec : vocabulary::allMessages())
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
}

// The bus withholds the arguments of the commands its own table names: that table and the
// vocabulary must agree on every password-bearing command, in both directions.
TEST(MessageVocabularyTest, PasswordBearingCommandsAreTheBusSecretOnes)
{
    size_t secrets = 0;
    for (const auto& spec : vocabulary::allMessages()) {
        // Comparing for equality fails both when a flagged entry is unknown to the bus and when
        // the bus withholds an entry that isn't flagged.
        EXPECT_EQ(commandCarriesSecrets(spec.name), spec.carriesSecrets) << spec.name;
        secrets += spec.carriesSecrets ? 1 : 0;
    }
    // The fixed total catches what the comparison can't: a command dropped from both sides at once
    // would still agree, but leave 7. A new password-bearing command means raising this number.
    EXPECT_EQ(secrets, 8u);
    // An answer is a different name from its command and isn't withheld with it.
    EXPECT_FALSE(commandCarriesSecrets(vocabulary::resultName(vocabulary::kUnlock)));
}

} // namespace
