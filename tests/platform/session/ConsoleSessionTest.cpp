// Which session is the console and who is logged on there: the simulator's session while it runs,
// the local seat's active session from logind, the caller's own user last.
#include "platform/session/ConsoleSession.h"
#include "platform/session/UserProcess.h"
#include "support/ConsoleFixture.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nsh::session;

// Publishes session facts in a temporary root, as simulator values and as logind files, and checks
// which source consoleSession picks. A simulator whose process lives comes before logind, logind
// before the caller. Unusable values of a living simulator give no session at all, while an
// unsuitable logind session falls through to the caller. The token tests then turn a session into
// account data.
class ConsoleSessionTest : public ::testing::Test {
protected:
    nsh::test::TempRoot root;
    // Declared after root because its initializer uses root.path(); members are built in the order
    // of their declaration.
    nsh::test::LogindFixture logind{root.path() / "logind"};

    static std::string seatSession(const std::string& extra)
    {
        // The extra lines come last, so a key can appear twice. The remote, greeter and closing
        // cases count on the later line winning, as in REMOTE=0 followed by REMOTE=1.
        return "UID=1000\nUSER=alice\nSEAT=seat0\nSTATE=active\nREMOTE=0\nACTIVE=1\nDISPLAY=:0\nCLASS=user\n" + extra;
    }
};

TEST_F(ConsoleSessionTest, WithNothingPublishedTheCallerIsAtTheConsole)
{
    auto session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->source, SessionSource::Caller);
    EXPECT_EQ(session->uid, getuid());
    EXPECT_TRUE(hasConsoleUser(*session));
}

TEST_F(ConsoleSessionTest, TheSimulatorsSessionCountsWhileItsProcessLives)
{
    logind.activeSession("3", 1000, seatSession(""));
    // The test's own pid stands for a simulator that is running. The logind session published just
    // before has id 3 and user alice, so id 1 and "nobody" show which source won.
    nsh::test::publishSimulatorSession(static_cast<uint32_t>(getpid()), 1, L"nobody", 65534, L"locked");
    auto session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->source, SessionSource::Simulator);
    EXPECT_EQ(session->id, 1u);
    EXPECT_EQ(session->userName, "nobody");
    EXPECT_EQ(session->uid, 65534u);
    EXPECT_EQ(session->state, SessionState::Locked);
    EXPECT_TRUE(hasConsoleUser(*session)); // a locked workstation keeps its user

    // The session itself is still found in these two states, but it has no user at the console.
    for (const wchar_t* state : {L"disconnected", L"loggedoff"}) {
        nsh::test::publishSimulatorSession(static_cast<uint32_t>(getpid()), 1, L"nobody", 65534, state);
        ASSERT_TRUE(consoleSession());
        EXPECT_FALSE(hasConsoleUser(*consoleSession()));
    }

    // A simulator that has ended leaves its values behind; they no longer count.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // Reaping the child matters: until then its pid still belongs to a zombie and could pass for a
    // living process.
    waitpid(gone, nullptr, 0);
    nsh::test::publishSimulatorSession(static_cast<uint32_t>(gone), 1, L"nobody", 65534, L"active");
    session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->source, SessionSource::Logind);
    EXPECT_EQ(session->userName, "alice");
}

TEST_F(ConsoleSessionTest, UnreadableSimulatorValuesMeanNobody)
{
    // An unknown state, and below it an empty user name, must not fall back to the caller, or the
    // test's own user would count as logged on.
    nsh::test::publishSimulatorSession(static_cast<uint32_t>(getpid()), 1, L"nobody", 65534, L"sleeping");
    EXPECT_FALSE(consoleSession());
    nsh::test::publishSimulatorSession(static_cast<uint32_t>(getpid()), 1, L"", 65534, L"active");
    EXPECT_FALSE(consoleSession());
}

TEST_F(ConsoleSessionTest, TheActiveLocalSessionOfTheSeat)
{
    logind.activeSession("3", 1000, seatSession(""));
    // The runtime folder comes from the user's file; the session lines hold the other values
    // checked here.
    logind.write("users/1000", "NAME=alice\nRUNTIME=/run/user/1000\n");
    auto session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->source, SessionSource::Logind);
    EXPECT_EQ(session->id, 3u);
    EXPECT_EQ(session->uid, 1000u);
    EXPECT_EQ(session->userName, "alice");
    EXPECT_EQ(session->display, ":0");
    EXPECT_EQ(session->runtimeFolder, "/run/user/1000");
}

TEST_F(ConsoleSessionTest, SeatSessionsThatAreNotTheConsoleUser)
{
    const std::pair<const char*, std::string> cases[] = {
        {"remote", seatSession("REMOTE=1\n")},
        {"other seat", "UID=1000\nUSER=alice\nSEAT=seat1\nSTATE=active\n"},
        {"greeter", seatSession("CLASS=greeter\n")},
        {"closing", seatSession("STATE=closing\n")},
        {"another uid", "UID=1001\nUSER=bob\nSEAT=seat0\nSTATE=active\n"},
    };
    for (const auto& [what, lines] : cases) {
        // The seat names uid 1000 each time. In the last case the session file says 1001, and that
        // disagreement alone rules the session out.
        logind.activeSession("4", 1000, lines);
        auto session = consoleSession();
        ASSERT_TRUE(session) << what;
        EXPECT_EQ(session->source, SessionSource::Caller) << what;
    }
    // A session name that would leave the sessions folder is not followed.
    logind.write("seats/seat0", "ACTIVE=../users/1000\nACTIVE_UID=1000\n");
    EXPECT_EQ(consoleSession()->source, SessionSource::Caller);
}

TEST_F(ConsoleSessionTest, TokensComeFromTheAccountDatabase)
{
    ConsoleSession session;
    // This uid has an account, so the account's name replaces the one in the session, while the
    // display is carried over.
    session.uid = 65534;
    session.userName = "ignored";
    session.display = ":5";
    UserToken token = tokenForSession(session);
    EXPECT_EQ(token.name, "nobody");
    EXPECT_EQ(token.gid, 65534u);
    EXPECT_EQ(token.groups, std::vector<gid_t>{65534});
    EXPECT_EQ(token.display, ":5");

    // Without an account the session's name is kept, the uid number serves as the gid and the home
    // is "/".
    session.uid = 4242424; // no account
    session.userName = "ghost";
    token = tokenForSession(session);
    EXPECT_EQ(token.name, "ghost");
    EXPECT_EQ(token.gid, 4242424u);
    EXPECT_EQ(token.home, "/");
}

} // namespace
