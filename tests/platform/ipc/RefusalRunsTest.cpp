// The runs of log lines: the owner's loop learns when a run with a count to write ends, and its
// tick at that time writes the count with no further event; a run with nothing to write asks for
// no wake.
#include "platform/ipc/RefusalRuns.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(RefusalRunsTest, TheTickAtTheTimeItGaveWritesTheClosingCount)
{
    nsh::test::TestClock clock;
    std::vector<std::string> lines;
    nsh::ipc::RefusalRuns runs(
        [&](uid_t uid, uint64_t count, bool first) {
            lines.push_back(std::to_string(uid) + (first ? " first" : " more " + std::to_string(count)));
        },
        clock.source());
    int dues = 0;
    runs.setDue([&] { ++dues; });
    // A run of one event has nothing more to write: no wake.
    runs.refused(4401);
    EXPECT_FALSE(runs.tick());
    EXPECT_EQ(dues, 0);
    clock.advance(1s);
    runs.refused(4401);
    runs.refused(4401);
    runs.refused(4402);
    EXPECT_EQ(dues, 1);
    std::optional<nsh::ipc::RefusalRuns::Clock::duration> left = runs.tick();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, nsh::ipc::RefusalRuns::kQuiet);
    clock.advance(*left - 1ms);
    EXPECT_TRUE(runs.tick());
    EXPECT_EQ(lines, (std::vector<std::string>{"4401 first", "4402 first"}));
    clock.advance(1ms);
    EXPECT_FALSE(runs.tick());
    EXPECT_EQ(lines, (std::vector<std::string>{"4401 first", "4402 first", "4401 more 2"}));
    // A new count after that asks for a wake again.
    runs.refused(4401);
    runs.refused(4401);
    EXPECT_EQ(dues, 2);
}

} // namespace
