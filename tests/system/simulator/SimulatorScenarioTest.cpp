// nsh_simulator as its own process under the test's NSH_ROOT: a second process sees the same
// machine, plug and unplug from the command line raise their events in order, status prints the
// machine, the session and machine settings reach HKLM, the drives' state lasts a restart, and the
// machine folder's copy of the machine file is as private as the file.
#include "DeviceSnapshot.h"

#include "common/device/DriveControl.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/LogicalDrives.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "service/features/ButtonFeatures.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"
#include "support/RunningSimulator.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nsh::device;
using nlohmann::json;

namespace {

std::string program(const std::string& name)
{
    auto tests = nsh::test::binaryFolder();
    return (tests.parent_path() / "bin" / name).string();
}

using nsh::test::runProgram;

using nsh::test::waitFor;

class SimulatorScenarioTest : public ::testing::Test {
protected:
    SimulatorScenarioTest() { start(); }
    ~SimulatorScenarioTest() override { stop(); }

    void start(const std::string& machineFile = nsh::test::defaultMachineFile().string())
    {
        std::string log = (root.path() / "simulator.log").string();
        m_pid = fork();
        if (m_pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            std::string path = program("nsh_simulator");
            execl(path.c_str(), path.c_str(), "serve", machineFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        json status;
        std::string error;
        ASSERT_TRUE(waitFor([&] { return nsh::simulator::machineStatus(status, error); })) << error;
    }

    // SIGTERM, then the exit status; the process is killed if it does not end by the deadline.
    int stop()
    {
        if (m_pid <= 0)
            return -1;
        kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string simulator(const std::vector<std::string>& args, std::string* output = nullptr)
    {
        std::vector<std::string> argv = {program("nsh_simulator")};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::to_string(runProgram(argv, output));
    }

    nsh::test::TempRoot root;
    pid_t m_pid = 0;
};

TEST_F(SimulatorScenarioTest, TwoProcessesSeeOneMachine)
{
    json here = deviceSnapshot();
    std::string output;
    ASSERT_EQ(runProgram({(nsh::test::binaryFolder() / "nsh_device_probe").string()}, &output), 0);
    json there = json::parse(output);
    EXPECT_EQ(here, there);

    ASSERT_EQ(here["disks"].size(), 7u);
    EXPECT_EQ(here["letters"], json::parse(R"(["C","D","E","F","G","H","I","J","A"])"));
    for (const auto& disk : here["disks"]) {
        EXPECT_TRUE(disk["upperCaseReopens"].get<bool>());
        EXPECT_EQ(disk["number"][0], 7);
        EXPECT_EQ(disk["filter"].get<std::string>().rfind("\\\\.\\TELMUDRV\\Device\\", 0), 0u);
    }
    const json& usb3 = here["disks"][5];
    EXPECT_EQ(usb3["vendor"], 0x3A5C);
    EXPECT_EQ(usb3["product"], 0x1040);
    EXPECT_EQ(usb3["serial"], "NM1040000001");
    EXPECT_EQ(usb3["parent"], "\\\\?\\USB#VID_3A5C&PID_1040#NM1040000001#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
    EXPECT_EQ(usb3["volumes"].size(), 2u);
    EXPECT_EQ(usb3["volumes"][1]["letter"], "I");
    EXPECT_EQ(here["disks"][6]["product"], 0xFFFFFFFFu); // the composite foreign disk
    EXPECT_EQ(here["disks"][3]["vendor"], 0xFFFFFFFFu);  // the FireWire disk
}

TEST_F(SimulatorScenarioTest, PlugAndUnplugRaiseTheirEventsInOrderAndStatusPrintsTheMachine)
{
    nsh::test::EventRecorder events;
    ASSERT_TRUE(events.isSubscribed());
    EXPECT_EQ(simulator({"unplug", "usb3"}), "0");
    EXPECT_EQ(simulator({"unplug", "usb3"}), "1");
    EXPECT_EQ(simulator({"plug", "usb3"}), "0");
    ASSERT_TRUE(events.waitFor(6));
    auto got = events.events();
    ASSERT_EQ(got.size(), 6u);
    const std::wstring volume = kVolumeInterfaceClass, disk = kDiskInterfaceClass;
    const std::pair<uint32_t, std::wstring> expected[] = {
        {kDeviceRemoveComplete, volume}, {kDeviceRemoveComplete, volume}, {kDeviceRemoveComplete, disk},
        {kDeviceArrival, disk},          {kDeviceArrival, volume},        {kDeviceArrival, volume},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].type, expected[i].first) << i;
        EXPECT_EQ(got[i].interfaceClass, expected[i].second) << i;
    }
    EXPECT_EQ(got[3].path.rfind(L"\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_DESK_USB3", 0), 0u);

    std::string output;
    ASSERT_EQ(simulator({"status"}, &output), "0");
    json status = json::parse(output);
    ASSERT_EQ(status["drives"].size(), 9u); // k7-raid among them, unplugged
    EXPECT_EQ(status["drives"][6]["name"], "usb3");
    EXPECT_EQ(status["drives"][6]["diskNumber"], 5);
    EXPECT_EQ(status["drives"][6]["volumes"][0]["letter"], "H");

    EXPECT_EQ(simulator({"press", "usb3"}), "1"); // no button
    EXPECT_EQ(simulator({"press", "zephyr", "--hold", "2"}), "0");
    // A press without a hold lasts one whole poll of the service's button and a margin, so no
    // poll misses it, and stays a short press whichever polls see it.
    EXPECT_EQ(simulator({"press", "zephyr"}), "0");
    ASSERT_EQ(simulator({"status"}, &output), "0");
    double hold = 0;
    const json pressed = json::parse(output);
    for (const json& drive : pressed["drives"])
        if (drive["name"] == "zephyr")
            hold = drive["button"]["lastHoldSeconds"];
    const double poll = std::chrono::duration<double>(ButtonFeatures::kPollPeriod).count();
    const double longPress = std::chrono::duration<double>(ButtonFeatures::kLongPress).count();
    EXPECT_GE(hold, poll + 0.15);
    EXPECT_LT(std::ceil(hold / poll) * poll, longPress);
    EXPECT_EQ(simulator({"plug"}), "2");
}

TEST_F(SimulatorScenarioTest, SessionAndMachineSettingsArePublished)
{
    using namespace nsh::registry;
    RegistryKey key;
    std::wstring text;
    uint32_t number = 0;
    ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", Access::Read, key),
              Result::Success);
    ASSERT_EQ(key.queryString(L"CurrentVersion", text), Result::Success);
    EXPECT_EQ(text, L"6.1");
    ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", Access::Read, key),
              Result::Success);
    ASSERT_EQ(key.queryString(L"ACP", text), Result::Success);
    EXPECT_EQ(text, L"1252");

    nsh::test::EventRecorder events;
    EXPECT_EQ(simulator({"session", "lock"}), "0");
    EXPECT_EQ(simulator({"session", "sleep"}), "1");
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.events()[0].kind, DeviceEvent::Kind::Session);
    EXPECT_EQ(events.events()[0].type, kSessionLock);
    ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, L"SYSTEM\\Simulator\\Console", Access::Read, key), Result::Success);
    ASSERT_EQ(key.queryString(L"State", text), Result::Success);
    EXPECT_EQ(text, L"locked");
    ASSERT_EQ(key.queryDWord(L"Pid", number), Result::Success);
    EXPECT_EQ(number, static_cast<uint32_t>(m_pid));
    ASSERT_EQ(key.queryDWord(L"Uid", number), Result::Success);
    EXPECT_EQ(number, getuid());
}

TEST_F(SimulatorScenarioTest, DriveStateLastsARestartAndTheMachineStopsCleanly)
{
    uint32_t error = 0;
    ASSERT_TRUE(setVolumeLabel(L"H:\\", L"Kept", &error)) << error;
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(nsh::paths::simulatorSocket()));
    EXPECT_FALSE(DeviceInfoSet::presentInterfaces(kDiskInterfaceClass).isValid());
    start();
    EXPECT_EQ(volumeLabelBackupName(L"H:\\"), L"Kept");
    // A second machine does not take over the socket of a running one.
    EXPECT_EQ(runProgram({program("nsh_simulator"), "serve", nsh::test::defaultMachineFile().string()}), 1);
    EXPECT_TRUE(DeviceInfoSet::presentInterfaces(kDiskInterfaceClass).isValid());
    using namespace nsh::registry;
    RegistryKey key;
    uint32_t pid = 0;
    ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, L"SYSTEM\\Simulator\\Console", Access::Read, key), Result::Success);
    ASSERT_EQ(key.queryDWord(L"Pid", pid), Result::Success);
    EXPECT_EQ(pid, static_cast<uint32_t>(m_pid));
}

TEST_F(SimulatorScenarioTest, TheMachineFoldersCopyOfTheMachineFileIsAsPrivateAsTheFile)
{
    namespace fs = std::filesystem;
    // 0 when the other user may open the file for reading (0) or writing (1), else errno.
    auto opens = [](int flags) {
        return [flags](const std::string& file) {
            int fd = ::open(file.c_str(), flags | O_CLOEXEC);
            if (fd < 0)
                return errno;
            ::close(fd);
            return 0;
        };
    };
    nsh::test::OtherUserAgent nobody(65534, {opens(O_RDONLY), opens(O_WRONLY)});
    const fs::path copy = nsh::paths::machineDirectory() / "machine.json";
    auto modeOf = [](const fs::path& file) {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0u;
    };
    // The folders on the way are open to every user: only the file's own mode keeps it.
    for (fs::path folder = copy.parent_path(); folder != root.path().parent_path(); folder = folder.parent_path())
        fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

    // The default machine file is readable by everyone; a private one (a k7's cipher key in it)
    // is not. A copy left by the earlier run, readable by everyone, is replaced. Nobody but the
    // machine may write the copy, whoever may write the file.
    EXPECT_EQ(modeOf(copy), modeOf(nsh::test::defaultMachineFile()));
    struct Case {
        mode_t file;
        mode_t copy;
    };
    for (const Case c : {Case{0600, 0600}, Case{0666, 0644}, Case{0620, 0600}}) {
        SCOPED_TRACE(c.file);
        const fs::path file = root.path() / "source.json";
        fs::remove(file);
        fs::copy_file(nsh::test::defaultMachineFile(), file);
        ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
        ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
        EXPECT_EQ(stop(), 0);
        start(file.string());
        EXPECT_EQ(modeOf(copy), c.copy);
        EXPECT_EQ(nobody.run(0, copy.string()), (c.copy & 4) != 0 ? 0 : EACCES);
        EXPECT_EQ(nobody.run(1, copy.string()), EACCES);
        std::ifstream a(file, std::ios::binary), b(copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
    }
    // The machine started after the agent holds the agent's pipe: it stops before the agent ends.
    EXPECT_EQ(stop(), 0);
}

} // namespace
