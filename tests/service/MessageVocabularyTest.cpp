// The vocabulary table: exact counts, exact names, the one irregular answer.
#include "common/bus/SecretCommands.h"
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

// The bus withholds the arguments of the commands its own table names: that table and the
// vocabulary must agree on every password-bearing command, in both directions.
TEST(MessageVocabularyTest, PasswordBearingCommandsAreTheBusSecretOnes)
{
    size_t secrets = 0;
    for (const auto& spec : vocabulary::allMessages()) {
        EXPECT_EQ(commandCarriesSecrets(spec.name), spec.carriesSecrets) << spec.name;
        secrets += spec.carriesSecrets ? 1 : 0;
    }
    EXPECT_EQ(secrets, 8u);
    EXPECT_FALSE(commandCarriesSecrets(vocabulary::resultName(vocabulary::kUnlock)));
}

} // namespace
