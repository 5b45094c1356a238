// The launcher's volume actions on a running nsh_simulator serving the default machine: the
// volumes of a disk unmounted and ejected (and left alone while one is in use), the sync program
// found only on the pressed drive, and the backup program's options and drive parameter.
#include "launcher/LauncherRun.h"
#include "platform/device/DeviceHandle.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace nsh::launcher::test {
namespace {

constexpr const char* kStorageHubAction = "com.nemro.EventsActions.storagehub";
constexpr const char* kSyncAction = "com.Nemro.EventsActions.NemroSync";
constexpr const char* kBackupAction = "com.Nemro.EventsActions.NemroBackup";

std::filesystem::path simulatorProgram()
{
    return nsh::test::binaryFolder().parent_path() / "bin" / "nsh_simulator";
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A shell script that appends its path and arguments to the record file.
void writeRecordingProgram(const std::filesystem::path& program, const std::filesystem::path& record)
{
    std::ofstream(program) << "#!/bin/sh\necho \"$0 $*\" >> '" << record.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

class LauncherVolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Programs the launcher starts detached come back to this process, which waits for them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string program = simulatorProgram().string();
        std::string verb = "serve";
        std::string machineFile = NSH_DEFAULT_MACHINE;
        char* argv[] = {program.data(), verb.data(), machineFile.data(), nullptr};
        ASSERT_EQ(posix_spawn(&m_simulator, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(nsh::test::waitFor([&] { return !status().is_null(); }));
    }

    void TearDown() override
    {
        if (m_simulator > 0) {
            kill(m_simulator, SIGTERM);
            waitpid(m_simulator, nullptr, 0);
        }
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

    // The machine's state as "nsh_simulator status" prints it; null while it cannot be asked.
    nlohmann::json status()
    {
        std::string program = simulatorProgram().string();
        std::string verb = "status";
        char* argv[] = {program.data(), verb.data(), nullptr};
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return nullptr;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string output;
        char buffer[4096];
        ssize_t n;
        while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int exitStatus = 0;
        if (rc != 0 || waitpid(pid, &exitStatus, 0) != pid || !WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 0)
            return nullptr;
        nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
        return parsed.is_discarded() ? nlohmann::json() : parsed;
    }

    nlohmann::json drive(const std::string& name)
    {
        nlohmann::json machine = status();
        for (const auto& d : machine["drives"])
            if (d["name"] == name)
                return d;
        return nullptr;
    }

    std::string diskNumber(const std::string& name) { return std::to_string(drive(name)["diskNumber"].get<int>()); }

    // Letter, mounted, locked and offline of each volume of the drive.
    std::vector<std::string> volumeStates(const std::string& name)
    {
        std::vector<std::string> states;
        nlohmann::json disk = drive(name);
        for (const auto& v : disk["volumes"])
            states.push_back(v["letter"].get<std::string>() + (v["mounted"].get<bool>() ? " mounted" : " dismounted")
                             + (v["locked"].get<bool>() ? " locked" : "") + (v["offline"].get<bool>() ? " offline" : ""));
        return states;
    }

    nsh::test::TempRoot root;
    pid_t m_simulator = -1;
};

TEST_F(LauncherVolumesTest, MountUnmountEjectsEveryVolumeOfThatDiskOnly)
{
    ASSERT_EQ(volumeStates("usb3"), (std::vector<std::string>{"H mounted", "I mounted"}));
    // Words that are not a decimal disk number do nothing.
    for (const char* word : {"", "x5", "-1", "99"})
        EXPECT_EQ(runLauncher({"Execute", kStorageHubAction, "MountUnmount", word}).exitCode, 0) << word;
    EXPECT_EQ(volumeStates("usb3"), (std::vector<std::string>{"H mounted", "I mounted"}));

    LauncherRun run = runLauncher({"Execute", kStorageHubAction, "MountUnmount", diskNumber("usb3")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    nlohmann::json usb3 = drive("usb3");
    EXPECT_FALSE(usb3["mediaPresent"].get<bool>());
    EXPECT_TRUE(usb3["volumes"].empty()) << usb3.dump();
    EXPECT_EQ(volumeStates("zephyr"), std::vector<std::string>{"E mounted"});
}

TEST_F(LauncherVolumesTest, MountUnmountLeavesAVolumeInUseMounted)
{
    std::string path = drive("usb3")["volumes"][0]["path"];
    uint32_t error = 0;
    // A handle of another program on the volume: its lock fails, so nothing is cut off.
    nsh::device::DeviceHandle inUse = nsh::device::DeviceHandle::open(
        std::wstring(path.begin(), path.end()), 0x80000000, 7, &error);
    ASSERT_TRUE(inUse.isValid()) << error;
    EXPECT_EQ(runLauncher({"Execute", kStorageHubAction, "MountUnmount", diskNumber("usb3")}).exitCode, 0);
    EXPECT_EQ(volumeStates("usb3"), (std::vector<std::string>{"H mounted", "I mounted"}));
    EXPECT_TRUE(drive("usb3")["mediaPresent"].get<bool>());
}

TEST_F(LauncherVolumesTest, TheSyncProgramRunsOnlyFromThePressedDrive)
{
    std::filesystem::path record = root.path() / "sync-record";
    EXPECT_EQ(runLauncher({"GetActionsList"}).output,
              std::string(kStorageHubAction) + "\r\ncom.Nemro.EventsActions.CustomAction\r\n");
    std::filesystem::path program = std::filesystem::path(drive("usb3")["volumes"][1]["folder"].get<std::string>()) / "nemrosync";
    writeRecordingProgram(program, record);
    EXPECT_EQ(runLauncher({"GetActionsList"}).output, std::string(kStorageHubAction) + "\r\n" + kSyncAction
                                                          + "\r\ncom.Nemro.EventsActions.CustomAction\r\n");
    // The details name no drive: no drive's program is shown as the one a press would run.
    EXPECT_EQ(runLauncher({"GetActionDetails", kSyncAction}).output, "*OK*\r\nNemro Sync\r\n\r\ntrue\r\n");

    // The button of another drive: its volumes hold no sync program, so nothing starts.
    EXPECT_EQ(runLauncher({"Execute", kSyncAction, "", diskNumber("zephyr")}).exitCode, 0);
    EXPECT_EQ(runLauncher({"Execute", kSyncAction, "", diskNumber("usb3")}).exitCode, 0);
    ASSERT_TRUE(nsh::test::waitFor([&] { return !readFile(record).empty(); }));
    EXPECT_EQ(readFile(record), program.string() + " --start --skipInstaller\n");
}

TEST_F(LauncherVolumesTest, TheBackupProgramOffersTheRemovableAndFixedDrives)
{
    std::filesystem::path install = root.path() / "Nemro Backup";
    std::filesystem::create_directories(install);
    std::filesystem::path record = root.path() / "backup-record";
    writeRecordingProgram(install / "NemroBackup", record);
    {
        registry::RegistryKey key;
        ASSERT_EQ(registry::RegistryKey::create(
                      registry::Hive::LocalMachine,
                      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{E2A8C415-9D0F-4B63-A7E2-6C41F83B09D7}",
                      key),
                  registry::Result::Success);
        // No separator at the end: the launcher puts one before the file name.
        ASSERT_EQ(key.setString(L"InstallLocation", install.wstring()), registry::Result::Success);
    }
    EXPECT_EQ(runLauncher({"GetActionOptions", kBackupAction}).output,
              "*OK*\r\nSystem (C:)\r\nk7 Enterprise (D:)\r\nzephyr Meld (E:)\r\nTough (F:)\r\nTetra (G:)\r\n"
              "Desk (H:)\r\nDESK2 (I:)\r\nFLASH (J:)\r\nA:\r\n");
    // Free text is no drive: nothing starts.
    EXPECT_EQ(runLauncher({"Execute", kBackupAction, "Desk"}).exitCode, 0);
    EXPECT_EQ(runLauncher({"Execute", kBackupAction, "Desk (H:)"}).exitCode, 0);
    ASSERT_TRUE(nsh::test::waitFor([&] { return !readFile(record).empty(); }));
    EXPECT_EQ(readFile(record), (install / "NemroBackup").string() + " /H:\n");
}

} // namespace
} // namespace nsh::launcher::test
