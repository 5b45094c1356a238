// The request in flight of a security dialog: one at a time, its values kept from the click, a
// bounded wait that gives the dialog back, and late or stray answers ignored.
#include "security/NSHPendingRequest.h"

#include "app/support/ModelFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(PendingRequestTest, OneRequestAtATimeWithItsValuesUntilItsAnswer)
{
    auto timer = std::make_unique<nsh::test::ManualTimer>();
    auto* clock = timer.get();
    NSHPendingRequest request(std::move(timer));
    int timeouts = 0;
    ASSERT_TRUE(request.begin("Command_AddUser_Result", [&] { ++timeouts; }));
    request.userNumber = 3;
    request.secret = "s3cret";
    EXPECT_FALSE(request.begin("Command_AddUser_Result", [&] { ++timeouts; })); // the double click
    EXPECT_TRUE(clock->isRunning());
    EXPECT_FALSE(request.take("Command_CheckUserPassword_Result"));
    EXPECT_TRUE(request.take("Command_AddUser_Result"));
    EXPECT_FALSE(clock->isRunning());
    EXPECT_EQ(request.userNumber, 3); // the caller still reads what was taken at the click
    EXPECT_FALSE(request.take("Command_AddUser_Result"));
    request.abandon();
    EXPECT_TRUE(request.secret.empty());
    EXPECT_EQ(timeouts, 0);
}

TEST(PendingRequestTest, ATimeOutGivesTheDialogBackAndALateAnswerIsIgnored)
{
    auto timer = std::make_unique<nsh::test::ManualTimer>();
    auto* clock = timer.get();
    NSHPendingRequest request(std::move(timer));
    int timeouts = 0;
    ASSERT_TRUE(request.begin("Command_CheckUserPassword_Result", [&] { ++timeouts; }));
    request.secret = "s3cret";
    request.next("Command_ChangeUserPassword_Result");
    EXPECT_FALSE(request.take("Command_CheckUserPassword_Result"));
    clock->fire();
    EXPECT_EQ(timeouts, 1);
    EXPECT_FALSE(request.isPending());
    EXPECT_TRUE(request.secret.empty());
    EXPECT_FALSE(request.take("Command_ChangeUserPassword_Result"));
    clock->fire();
    EXPECT_EQ(timeouts, 1);
    // Cancel ends a wait too; its answer is not taken.
    ASSERT_TRUE(request.begin("Command_CheckUserPassword_Result", [&] { ++timeouts; }));
    request.abandon();
    EXPECT_FALSE(request.take("Command_CheckUserPassword_Result"));
}

} // namespace
