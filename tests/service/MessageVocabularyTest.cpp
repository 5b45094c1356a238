// The vocabulary table: exact counts, exact names, the one irregular answer.
#include "service/MessageVocabulary.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(MessageVocabularyTest, CountsAreExactAndNamesCaseSensitive)
{
    EXPECT_TRUE(vocabulary::takesArgumentCount("Command_Unlock", 2));
    EXPECT_FALSE(vocabulary::takesArgumentCount("Command_Unlock", 1));
    EXPECT_TRUE(vocabulary::takesArgumentCount("Command_AddUser", 5));
    EXPECT_FALSE(vocabulary::takesArgumentCount("command_lock", 0));
    EXPECT_FALSE(vocabulary::takesArgumentCount("Command_Nothing", 0));
    // The one message that takes "at least" its count.
    EXPECT_TRUE(vocabulary::takesArgumentCount("Command_DeregisterNotificationObject", 3));
    EXPECT_FALSE(vocabulary::takesArgumentCount("Command_DeregisterNotificationObject", 1));
}

TEST(MessageVocabularyTest, ResultNamesAndUniqueEntries)
{
    EXPECT_EQ(vocabulary::resultName("Command_Lock"), "Command_Lock_Result");
    EXPECT_EQ(vocabulary::resultName("GetUsersInfo"), "GetUserInfo_Result");
    std::set<std::string_view> names;
    for (const auto& spec : vocabulary::allMessages())
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
}

} // namespace
