// The disk-management console on the default machine: every present disk with its partitions and
// letters, and every logical drive, as the console lists them; opened through the shell from the
// system folder as the programs open it.
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ToolRun.h"
#include "platform/shell/tools/DiskConsole.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class DiskConsoleTest : public ::testing::Test {
protected:
    fs::path console() const { return nsh::test::binaryFolder().parent_path() / "bin" / "diskmgmt.msc"; }
    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
};

TEST_F(DiskConsoleTest, ListsEveryPresentDiskWithItsLettersAndEveryDrive)
{
    auto run = nsh::shell::runTool(console(), {"--list"}, std::chrono::seconds(60));
    ASSERT_TRUE(run.succeeded()) << run.output;

    auto status = machine.machine().status();
    int present = 0;
    for (const auto& drive : status["drives"]) {
        // A floppy drive has a letter but no disk of its own.
        const bool floppy = drive["name"] == "floppy";
        if (!drive.contains("diskNumber") || drive["diskNumber"].get<int>() < 0)
            continue;
        ++present;
        const std::string disk = "Disk " + std::to_string(drive["diskNumber"].get<int>()) + "\t";
        if (!floppy) {
            EXPECT_NE(run.output.find(disk), std::string::npos) << drive["name"] << "\n" << run.output;
        }
        for (const auto& volume : drive["volumes"])
            if (!volume["letter"].get<std::string>().empty()) {
                const std::string letter = volume["letter"].get<std::string>();
                EXPECT_EQ(run.output.find("\t" + letter + ":\n") != std::string::npos, !floppy) << letter;
                EXPECT_NE(run.output.find("Volume " + letter + ":\\"), std::string::npos) << letter;
            }
    }
    EXPECT_GE(present, 3);
    // The system disk is marked, and its volume carries its label.
    EXPECT_NE(run.output.find("\tSystem\n"), std::string::npos);
    EXPECT_NE(run.output.find("\"System\""), std::string::npos);
}

TEST_F(DiskConsoleTest, ReadsTheSameViewInProcess)
{
    nsh::tools::ConsoleView view;
    std::string error;
    ASSERT_TRUE(nsh::tools::readConsoleView(view, error)) << error;
    auto run = nsh::shell::runTool(console(), {"--list"}, std::chrono::seconds(60));
    EXPECT_EQ(run.output, nsh::tools::consoleListing(view));
}

TEST(DiskConsoleSizes, SizeTexts)
{
    EXPECT_EQ(nsh::tools::sizeText(0), "0 bytes");
    EXPECT_EQ(nsh::tools::sizeText(1023), "1023 bytes");
    EXPECT_EQ(nsh::tools::sizeText(1536), "1.5 KB");
    EXPECT_EQ(nsh::tools::sizeText(1000000000000ull), "931 GB");
    EXPECT_EQ(nsh::tools::sizeText(3ull << 40), "3.0 TB");
}

TEST(ShellOpen, StartsAProgramAndRefusesAMissingPath)
{
    nsh::test::TempRoot root;
    EXPECT_EQ(nsh::shell::shellOpen(root.path() / "missing.msc"), ENOENT);

    // A program opened through the shell runs, detached, without arguments.
    const fs::path program = root.path() / "console.msc";
    const fs::path marker = root.path() / "ran";
    std::ofstream(program) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
                           << ".tmp' '" << marker.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_EQ(nsh::shell::shellOpen(program), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream ran(marker);
    std::string arguments;
    std::getline(ran, arguments);
    EXPECT_EQ(arguments, "0");

    // The console lies in the system folder under the name the programs open.
    nsh::shell::setToolFolder(nsh::test::binaryFolder().parent_path() / "bin");
    const fs::path console = nsh::shell::systemFolder() / "diskmgmt.msc";
    nsh::shell::setToolFolder({});
    EXPECT_TRUE(fs::is_regular_file(console)) << console;
}

} // namespace
