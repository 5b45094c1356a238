// The enabled page's rules: the rights of the logged-in user over the selected row, the order of
// the removal checks, and the logged-in user tied to its drive.
#include "security/NSHSecurityRules.h"

#include <gtest/gtest.h>

namespace {

TEST(SecurityRulesTest, DetailRightsFollowTheLoggedInUserAndTheRow)
{
    NSHUser admin(1, "boss", "pw", true), user(3, "guest", "pw", false);
    struct Case {
        const NSHUser* loggedIn;
        int32_t selected;
        NSHDetailRights rights;
    } cases[] = {
        {nullptr, 1, {false, false, false}}, {&admin, 3, {true, true, true}}, {&admin, 1, {true, true, true}},
        {&user, 3, {false, true, true}},     {&user, 1, {false, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detailRightsForSelection(c.loggedIn, c.selected), c.rights) << c.selected;
    EXPECT_EQ(detailRightsForLogin(user, std::nullopt), (NSHDetailRights{false, false, false}));
    EXPECT_EQ(detailRightsForLogin(admin, std::nullopt), (NSHDetailRights{true, true, true}));
}

TEST(SecurityRulesTest, RemovalChecksComeInTheirOrder)
{
    NSHUser admin(1, "boss", "pw", true), user(3, "guest", "pw", false);
    struct Case {
        int rows;
        bool selectedAdmin;
        int admins;
        const NSHUser* loggedIn;
        int32_t selected;
        NSHRemovalCheck check;
    } cases[] = {
        {1, true, 1, &admin, 1, NSHRemovalCheck::LastRowAdministrator},
        {2, true, 1, &admin, 1, NSHRemovalCheck::OnlyAdministrator},
        {2, false, 1, nullptr, 3, NSHRemovalCheck::NeedsLogin},
        {2, false, 1, &user, 3, NSHRemovalCheck::NotAdministrator},
        {3, true, 2, &admin, 1, NSHRemovalCheck::Self},
        {3, true, 2, &admin, 2, NSHRemovalCheck::Confirm},
        {2, false, 1, &admin, 3, NSHRemovalCheck::Confirm},
    };
    for (const auto& c : cases)
        EXPECT_EQ(removalCheck(c.rows, c.selectedAdmin, c.admins, c.loggedIn, c.selected), c.check)
            << c.rows << " " << c.selected;
}

TEST(SecurityRulesTest, TheLoggedInUserBelongsToItsDriveAlone)
{
    NSHLoggedInUser session;
    session.logIn("K7A", NSHUser(1, "boss", "s3cret", true));
    ASSERT_NE(session.forDrive("K7A"), nullptr);
    EXPECT_EQ(session.forDrive("K7A")->getPassword(), "s3cret");
    EXPECT_EQ(session.forDrive("K7B"), nullptr);
    EXPECT_FALSE(session.driveSelected("K7A"));
    EXPECT_FALSE(session.driveLeft("K7B"));
    EXPECT_NE(session.user(), nullptr);
    // Another drive selected: the password is gone, and nothing is sent with it to that drive.
    EXPECT_TRUE(session.driveSelected("K7B"));
    EXPECT_EQ(session.user(), nullptr);
    EXPECT_EQ(session.forDrive("K7B"), nullptr);

    session.logIn("K7A", NSHUser(1, "boss", "s3cret", true));
    session.setPassword("n3w");
    EXPECT_EQ(session.user()->getPassword(), "n3w");
    EXPECT_TRUE(session.driveLeft("K7A")); // the drive went or locked
    EXPECT_EQ(session.user(), nullptr);
    EXPECT_TRUE(session.deviceId().empty());
}

} // namespace
