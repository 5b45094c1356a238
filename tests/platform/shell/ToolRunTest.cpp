// Tool runs: the exit code and standard output of a tool that ends, a tool that cannot start, a
// tool that outlives its time-out, and where the tools are found.
#include "platform/shell/ShellFolders.h"
#include "platform/shell/ToolRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

using namespace nsh::shell;
using namespace std::chrono_literals;

TEST(ToolRunTest, ExitCodeAndOutputOfAToolThatEnds)
{
    ToolRun run = runTool("/bin/sh", {"-c", "echo 'DiskPart succeeded'; exit 3"});
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.output, "DiskPart succeeded\n");
    EXPECT_FALSE(run.succeeded());

    // Arguments reach the tool as they are: nothing is split or expanded.
    run = runTool("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "/s", "/tmp/a b;c", "$HOME"});
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output, "/s|/tmp/a b;c|$HOME|");

    // Output beyond the bound is dropped, and the tool still runs to its end.
    run = runTool("/bin/sh", {"-c", "head -c 200000 /dev/zero; exit 0"});
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output.size(), kMaxToolOutput);
}

TEST(ToolRunTest, AToolThatCannotStartOrRunsTooLongIsNoSuccess)
{
    ToolRun missing = runTool("/nonexistent/diskpart", {"/s", "x"});
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.startError, ENOENT);
    EXPECT_FALSE(missing.succeeded());

    ToolRun slow = runTool("/bin/sleep", {"30"}, 50ms);
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.exitCode, -1);
    EXPECT_FALSE(slow.succeeded());
}

TEST(ToolRunTest, ToolsAreFoundBesideTheProgramUnlessAFolderIsSet)
{
    EXPECT_EQ(toolProgram("diskpart"), moduleFolder() / "diskpart");
    setToolFolder("/opt/tools");
    EXPECT_EQ(toolProgram("format"), std::filesystem::path("/opt/tools/format"));
    setToolFolder({});
    EXPECT_EQ(toolProgram("format"), moduleFolder() / "format");
}

} // namespace
