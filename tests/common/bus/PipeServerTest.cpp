// The bus pipe server's debug log under another user's flood of connections: every line the flood
// causes is in a run of its uid (one line opens it, its count follows once a minute and when the
// run ends after a quiet time), and the loop's wait and wake lines are written only around the
// passes that handed a message over.
#include "common/bus/DispatcherRoot.h"
#include "common/bus/PipeServer.h"
#include "common/system/DebugLog.h"
#include "platform/ipc/MessagePipe.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/shell/ShellFolders.h"
#include "platform/window/EventLoop.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"
#include "support/TestClock.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr uid_t kStranger = 65534;

// The stranger's connections that never write, kept open until body 2.
std::vector<nsh::ipc::FileDescriptor>& keptConnections()
{
    static std::vector<nsh::ipc::FileDescriptor> kept;
    return kept;
}

std::vector<nsh::test::OtherUserAgent::Body> strangerBodies()
{
    return {
        // 0: COUNT writers of one message each on a connection of its own; how many connected.
        [](const std::string& count) {
            int opened = 0;
            for (int i = 0; i < std::stoi(count); ++i)
                opened += nsh::ipc::writeToPipe(kServiceRootName, "x", nsh::ipc::ListenerCheck::SystemAccount)
                                  .openError == nsh::ipc::kErrorSuccess
                              ? 1
                              : 0;
            return opened;
        },
        // 1: COUNT connections that never write, kept open; how many opened.
        [](const std::string& count) {
            int opened = 0;
            for (int i = 0; i < std::stoi(count); ++i) {
                nsh::ipc::FileDescriptor fd;
                if (nsh::ipc::connectTo(*nsh::paths::pipePath(kServiceRootName), fd) == nsh::ipc::kErrorSuccess) {
                    keptConnections().push_back(std::move(fd));
                    ++opened;
                }
            }
            return opened;
        },
        // 2: closes the kept connections.
        [](const std::string&) {
            keptConnections().clear();
            return 0;
        },
        // 3: COUNT messages on one lasting connection; how many were written.
        [](const std::string& count) {
            int written = 0;
            for (int i = 0; i < std::stoi(count); ++i)
                written += nsh::ipc::writeToPipeLasting(kServiceRootName, "flood " + std::to_string(i),
                                                        nsh::ipc::ListenerCheck::SystemAccount)
                               .written
                    ? 1
                    : 0;
            return written;
        },
    };
}

// The lines of the log file that hold TEXT.
std::vector<std::string> logLines(const std::string& file, const std::string& text)
{
    std::ifstream in(nsh::shell::desktopFolder() / file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

struct Flood {
    const char* name;
    // The agent's body that floods, and whether the service lets the stranger in.
    size_t body;
    bool admitted;
    // What each line of the run holds, and the count of a line that is not the first (empty when
    // it is).
    const char* line;
    std::regex more;
    // Every connection of the flood is counted (the refusals); at the share, the first sixteen of
    // the flood are held, not dropped, so only the shape of the run is fixed.
    bool exact;
};

// Twenty connections every 5 s for a minute, then twenty more after 11 s of quiet; a message of
// the system account after each step shows the step was served.
TEST(PipeServerTest, AFloodOfAnotherUserIsLoggedInRunsAndWakesNoLoopLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TempRoot root;
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_TRUE(nsh::ipc::ensureFolder(nsh::paths::pipeDirectory(), 01777));
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    nsh::test::OtherUserAgent stranger(kStranger, strangerBodies());
    std::filesystem::create_directories(nsh::shell::desktopFolder());

    const Flood floods[] = {
        {"refused", 0, false, "refused", std::regex(".*refused ([0-9]+) more writers of uid 65534 on .*"), true},
        {"share", 1, true, "holds its share",
         std::regex(".*uid 65534 holds its share of connections to .*; ([0-9]+) more dropped"), false},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const std::string file = std::string(flood.name) + ".log";
        setLogFileName(file);
        setLogEnabled(true);
        int steps = 0;
        {
            nsh::test::TestClock clock;
            std::vector<std::string> received;
            PipeServer server(
                kServiceRootName, nsh::ipc::PipeAccess::Service,
                [&](const std::string& text, uid_t, pid_t) { received.push_back(text); },
                [&](uid_t uid) { return flood.admitted || uid != kStranger; }, clock.source());
            ASSERT_TRUE(server.isListening());
            std::thread serving([&] { server.serve(); });
            auto step = [&] {
                EXPECT_EQ(stranger.run(flood.body, "20"), 20);
                const std::string sentinel = "sentinel " + std::to_string(++steps);
                nsh::ipc::writeToPipe(kServiceRootName, sentinel, nsh::ipc::ListenerCheck::SystemAccount);
                EXPECT_TRUE(nsh::window::EventLoop::current()->runUntil(
                    [&] { return !received.empty() && received.back() == sentinel; }, 20s));
            };
            for (int i = 0; i <= 12; ++i) {
                if (i > 0)
                    clock.advance(5s);
                step();
            }
            clock.advance(11s);
            step();
            server.stop();
            serving.join();
        }
        setLogEnabled(false);
        stranger.run(2);

        // A wake line only for a pass that handed a message of the system account over (one pass
        // may take two), and a wait line after each of them.
        size_t wakes = logLines(file, "got something in pipe in thread...").size();
        EXPECT_GE(wakes, 1u);
        EXPECT_LE(wakes, static_cast<size_t>(steps));
        EXPECT_EQ(logLines(file, "waiting in for pipes in thread...").size(), wakes + 1);
        // The run's lines: the first, the minute's count, the count as the quiet ends it, the
        // first of the next run, its count as the server ends.
        std::vector<std::string> lines = logLines(file, flood.line);
        ASSERT_EQ(lines.size(), 5u);
        std::vector<int> counts;
        for (const std::string& line : lines) {
            std::smatch count;
            counts.push_back(std::regex_match(line, count, flood.more) ? std::stoi(count[1]) : 0);
        }
        if (flood.exact) {
            // The minute's count holds the 19 after the first, 11 steps of 20, and the first of
            // the twelfth.
            EXPECT_EQ(counts, (std::vector<int>{0, 240, 19, 0, 19}));
        } else {
            EXPECT_EQ(counts[0], 0);
            EXPECT_GT(counts[1], 0);
            EXPECT_GT(counts[2], 0);
            EXPECT_EQ(counts[3], 0);
            EXPECT_GT(counts[4], 0);
        }
    }
}

} // namespace

namespace {

// A server of the service's pipe, whose runs end after a short quiet time, serving on a thread of
// its own and handing over to the test's loop; the log in FILE.
struct QuietServer {
    explicit QuietServer(const std::string& file, bool admitStranger)
    {
        std::filesystem::create_directories(nsh::shell::desktopFolder());
        setLogFileName(file);
        setLogEnabled(true);
        server = std::make_unique<PipeServer>(
            kServiceRootName, nsh::ipc::PipeAccess::Service,
            [this](const std::string& text, uid_t sender, pid_t) { received.emplace_back(sender, text); },
            [admitStranger](uid_t uid) { return admitStranger || uid != kStranger; },
            nsh::ipc::RefusalRuns::Clock::now, 100ms);
        serving = std::thread([this] { server->serve(); });
    }
    ~QuietServer()
    {
        server->stop();
        serving.join();
        server.reset();
        setLogEnabled(false);
    }
    std::vector<std::pair<uid_t, std::string>> received;
    std::unique_ptr<PipeServer> server;
    std::thread serving;
};

void prepareRoot(nsh::test::TempRoot& root)
{
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    ASSERT_TRUE(nsh::ipc::ensureFolder(nsh::paths::pipeDirectory(), 01777));
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
}

} // namespace

// The runs' closing counts are written by the pipe loop's own timer once the quiet time has
// passed: nothing else comes after the flood.
TEST(PipeServerTest, ARunsClosingCountIsWrittenOnceItsQuietTimePassedWithNothingAfterIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TempRoot root;
    prepareRoot(root);
    nsh::test::OtherUserAgent stranger(kStranger, strangerBodies());
    QuietServer quiet("closing.log", false);
    EXPECT_EQ(stranger.run(0, "20"), 20);
    EXPECT_TRUE(nsh::test::waitFor([&] { return !logLines("closing.log", "refused 19 more writers of uid 65534").empty(); },
                                   20s));
    EXPECT_EQ(logLines("closing.log", "refused a writer of uid 65534").size(), 1u);
}

// The stranger's messages fill its process's share of the hand-over while the root's thread is
// busy: its connection is then read no further, so none is dropped; they wait on the stranger's
// side and are read as the root's thread takes the first ones. The system account's message,
// written after all of them, is handed over at the next turn, not behind the stranger's.
TEST(PipeServerTest, AProcessPastItsShareIsReadWhenThereIsRoomAndTheUidsAreServedInTurn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TempRoot root;
    prepareRoot(root);
    nsh::test::OtherUserAgent stranger(kStranger, strangerBodies());
    QuietServer quiet("handover.log", true);
    const int sent = static_cast<int>(PipeServer::kHandOverPerProcess) + 40;
    // The test's loop does not run meanwhile: nothing is handed over yet.
    EXPECT_EQ(stranger.run(3, std::to_string(sent)), sent);
    ASSERT_TRUE(nsh::test::waitFor([&] { return quiet.server->waitingTexts() == PipeServer::kHandOverPerProcess; }, 20s));
    ASSERT_EQ(nsh::ipc::writeToPipeLasting(kServiceRootName, "system", nsh::ipc::ListenerCheck::SystemAccount).openError,
              nsh::ipc::kErrorSuccess);
    // The system account's message reaches the hand-over before the loop runs (its 6 bytes tell
    // its line from the stranger's).
    ASSERT_TRUE(nsh::test::waitFor([&] { return !logLines("handover.log", "(6 bytes)").empty(); }, 20s));
    ASSERT_TRUE(nsh::window::EventLoop::current()->runUntil(
        [&] { return quiet.received.size() == static_cast<size_t>(sent) + 1; }, 20s))
        << quiet.received.size() << " handed over";
    std::vector<std::string> fromStranger;
    int systemAt = -1;
    for (size_t i = 0; i < quiet.received.size(); ++i) {
        if (quiet.received[i].second == "system")
            systemAt = static_cast<int>(i);
        else
            fromStranger.push_back(quiet.received[i].second);
    }
    EXPECT_GE(systemAt, 0);
    EXPECT_LE(systemAt, 1);
    ASSERT_EQ(fromStranger.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i)
        EXPECT_EQ(fromStranger[static_cast<size_t>(i)], "flood " + std::to_string(i));
    EXPECT_TRUE(logLines("handover.log", "dropped").empty());
}

// A turn of the root's thread hands over at most kHandOverTurn texts: work posted to the thread's
// loop while more texts wait (a timer's end, a thread message) runs between two turns, not after
// the whole queue.
TEST(PipeServerTest, WorkPostedDuringAFloodRunsBetweenTwoTurnsOfTheHandOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service's pipe needs the system account";
    nsh::test::TempRoot root;
    prepareRoot(root);
    QuietServer quiet("turns.log", true);
    const size_t sent = PipeServer::kHandOverTurn + 8;
    for (size_t i = 0; i < sent; ++i)
        ASSERT_TRUE(nsh::ipc::writeToPipeLasting(kServiceRootName, "text " + std::to_string(i),
                                                 nsh::ipc::ListenerCheck::SystemAccount)
                        .written);
    // Every text waits in the hand-over, the first turn posted before the work below.
    ASSERT_TRUE(nsh::test::waitFor([&] { return quiet.server->waitingTexts() == sent; }, 20s));
    std::optional<size_t> handedBefore;
    nsh::window::EventLoop::current()->post([&] { handedBefore = quiet.received.size(); });
    ASSERT_TRUE(nsh::window::EventLoop::current()->runUntil([&] { return quiet.received.size() == sent; }, 20s));
    ASSERT_TRUE(handedBefore);
    EXPECT_EQ(*handedBefore, PipeServer::kHandOverTurn);
    EXPECT_EQ(quiet.received.back().second, "text " + std::to_string(sent - 1));
}
