// The co-installer on the running machine: nsh_simulator serves a machine under the test's own
// NSH_ROOT, the driver package's own installer installs the package into it, and disks plugged in
// afterwards are installed by the machine's device installer, which runs the co-installer. Setup
// facts are read back as the package's installer reads them, through the machine's socket.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceHandle.h"
#include "service/comms/CommsCapableDevice.h"
#include "service/comms/NemroOperations.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/setup/RemoteDeviceInstaller.h"
#include "platform/text/Utf8.h"
#include "simulator/SimulatorControl.h"
#include "support/RunningSimulator.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace nsh::setup;
using nsh::registry::Value;
using nlohmann::json;

namespace {

const std::wstring kService = L"TELMUDRV_x64";

using nsh::test::runProgram;

// A machine with an eSATA k7 drive on a controller that carries the bridge mark, the same drive
// model on a plain SATA controller, and a USB disk of another maker; PLUGGED says which are
// attached when the machine starts.
json machineFile(const std::vector<std::string>& plugged)
{
    auto isPlugged = [&](const char* name) { return std::find(plugged.begin(), plugged.end(), name) != plugged.end(); };
    json k7 = {{"name", "k7"}, {"bus", "esata"}, {"vendor", "Nemro"}, {"product", "k7 Enterprise"},
               {"serial", "K7E0000001"}, {"firmware", "k7"}, {"plugged", isPlugged("k7")},
               {"controller", {{"hardwareId", "PCI\\VEN_1B4B&DEV_9123&SUBSYS_91231B4B&REV_11&eSATA-2"}}},
               {"media", {{"length", "1 GB"}}}};
    json plain = {{"name", "plain"}, {"bus", "esata"}, {"vendor", "Nemro"}, {"product", "k7 Enterprise"},
                  {"serial", "K7E0000002"}, {"firmware", "k7"}, {"plugged", isPlugged("plain")},
                  {"controller", {{"hardwareId", "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02"}}},
                  {"media", {{"length", "1 GB"}}}};
    json foreign = {{"name", "foreign"}, {"bus", "usb"}, {"vendorId", "1234"}, {"productId", "5678"},
                    {"serial", "FOREIGN0001"}, {"hid", true}, {"vendor", "Generic"}, {"product", "Flash Disk"},
                    {"plugged", isPlugged("foreign")}, {"media", {{"length", "1 GB"}}}};
    return {{"drives", {k7, plain, foreign}}};
}

class CoInstallerMachineTest : public ::testing::Test {
protected:
    ~CoInstallerMachineTest() override
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        if (!nsh::test::waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; })) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }

    static std::string program(const std::string& name)
    {
        return (nsh::test::binaryFolder().parent_path() / "bin" / name).string();
    }

    void serve(const json& machine)
    {
        const std::string file = (root.path() / "machine.json").string();
        std::ofstream(file) << machine.dump(2);
        const std::string log = (root.path() / "simulator.log").string();
        m_pid = fork();
        if (m_pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            const std::string path = program("nsh_simulator");
            execl(path.c_str(), path.c_str(), "serve", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        json status;
        std::string error;
        ASSERT_TRUE(nsh::test::waitFor([&] { return nsh::simulator::machineStatus(status, error); })) << error;
        // The driver package as it is shipped: the INF, the co-installer and the driver in one folder.
        m_package = root.path() / "package";
        std::filesystem::create_directories(m_package);
        std::filesystem::copy_file(NSH_TELMUCIN_FILE, m_package / "libTELMUCIN.so");
        std::filesystem::copy_file(NSH_TELMUDRV_INF, m_package / "TELMUDRV.inf");
        std::filesystem::copy_file(NSH_TELMUDRV_FILE, m_package / "libTELMUDRV.so");
    }

    // The package's installer with its steps; its exit status.
    int installer(const std::vector<std::string>& steps)
    {
        std::vector<std::string> argv = {program("telmu_package_installer"), "--library",
                                         (m_package / "libTELMUCIN.so").string()};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return runProgram(argv);
    }

    // The installer as above, given at most a minute: -1 when it had not ended by then. Its
    // standard error (with --trace, the co-installer's trace) goes to ERRORS when one is named.
    int boundedInstaller(const std::vector<std::string>& steps, const std::filesystem::path& errors = {})
    {
        const std::string path = program("telmu_package_installer");
        const std::string library = (m_package / "libTELMUCIN.so").string();
        std::vector<std::string> args = {path, "--library", library};
        args.insert(args.end(), steps.begin(), steps.end());
        pid_t child = fork();
        if (child == 0) {
            if (!errors.empty()) {
                int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, 2) < 0)
                    _exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        if (!nsh::test::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60))) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // SIGTERM ends the machine (within the wait's bound).
    bool endsOnSigterm()
    {
        kill(m_pid, SIGTERM);
        int status = 0;
        if (!nsh::test::waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(30)))
            return false;
        m_pid = 0;
        return true;
    }

    int simulator(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {program("nsh_simulator")};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv);
    }

    // The devnode of a drive's disk, found by its instance id (from the disk's interface path).
    DEVINST disk(const std::string& drive)
    {
        json status;
        std::string error;
        if (!nsh::simulator::machineStatus(status, error))
            return 0;
        for (const auto& d : status["drives"]) {
            if (d["name"] != drive || !d.contains("diskPath"))
                continue;
            std::wstring id = nsh::text::fromUtf8Lenient(d["diskPath"].get<std::string>());
            id = id.substr(4, id.rfind(L'#') - 4);
            std::replace(id.begin(), id.end(), L'#', L'\\');
            DEVINST node = 0;
            return host.locate(id, node) == NO_ERROR ? node : 0;
        }
        return 0;
    }

    // Waits until the machine's installer has finished installing a drive's new disk.
    bool installed(const std::string& drive)
    {
        return nsh::test::waitFor(
            [&] {
                Value flags;
                const DEVINST node = disk(drive);
                return node && host.getDeviceKeyValue(node, L"", L"ConfigFlags", flags) == NO_ERROR;
            },
            std::chrono::seconds(60));
    }

    std::optional<Value> property(DEVINST node, uint32_t code)
    {
        Value value;
        return host.getProperty(node, code, value) == NO_ERROR ? std::optional(value) : std::nullopt;
    }
    std::optional<Value> keyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name)
    {
        Value value;
        return host.getDeviceKeyValue(node, subkey, name, value) == NO_ERROR ? std::optional(value) : std::nullopt;
    }

    std::string trace() const
    {
        std::ifstream in(nsh::paths::machineDirectory() / "setup-trace.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    nsh::test::TempRoot root;
    RemoteDeviceInstaller host;
    std::filesystem::path m_package;
    pid_t m_pid = 0;
};

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CoInstallerMachineTest, DisksOfOtherControllersAndMakersArriveAndAreLeftWithoutTheFilter)
{
    serve(machineFile({}));
    ASSERT_EQ(installer({"install"}), 0) << trace();
    ASSERT_EQ(simulator({"plug", "plain"}), 0);
    ASSERT_TRUE(installed("plain")) << trace();
    // The plain SATA disk is not one of the package's: it is tested, and no deduction starts.
    std::string log = trace();
    EXPECT_TRUE(holds(log, "TELMU_CoInstall( DIF_NEWDEVICEWIZARD_FINISHINSTALL )")) << log;
    std::wstring plainId;
    host.instanceId(disk("plain"), plainId);
    EXPECT_TRUE(holds(log, "TELMU tmcin_is_eSATA_2 \"" + nsh::text::toUtf8(plainId) + "\"")) << log;
    EXPECT_FALSE(holds(log, "tmcin_override")) << log;

    ASSERT_EQ(simulator({"plug", "foreign"}), 0);
    ASSERT_TRUE(installed("foreign")) << trace();

    struct Case {
        const char* drive;
        std::wstring friendlyName;
    };
    const Case cases[] = {{"plain", L"Nemro k7 Enterprise SCSI Disk Device"}, {"foreign", L"Generic Flash Disk USB Device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        const DEVINST node = disk(c.drive);
        EXPECT_FALSE(property(node, SPDRP_UPPERFILTERS).has_value());
        EXPECT_EQ(property(node, SPDRP_FRIENDLYNAME), Value::string(c.friendlyName));
        EXPECT_FALSE(keyValue(node, L"", L"TELMU_METHOD").has_value());
        EXPECT_FALSE(keyValue(node, L"ClassPnP", L"UserRemovalPolicy").has_value());
    }
    log = trace();
    // The USB disk is one the co-installer probes (through its parent): the filter driver reaches
    // it by its PDO's name at the first open, the controller's method (UPT) finds no bridge chip
    // behind it, and nothing is written.
    EXPECT_TRUE(holds(log, "TELMU tmcin_is_eSATA_2 -  USB (USB/USBSTOR)")) << log;
    EXPECT_FALSE(holds(log, "TELMU tmcin_deduce_method CreateFile(")) << log;
    EXPECT_TRUE(holds(log, "TELMU tmcin_deduce_method( UPT ) IOCTL_TELMU_DEDUCE")) << log;
    EXPECT_TRUE(holds(log, "TELMU tmcin_deduce_method no method worked")) << log;
}

TEST_F(CoInstallerMachineTest, AStateChangeAskedOfTheMachineReachesTheCoInstallerFirst)
{
    // The drive was there before the package: only installing the driver leaves it untouched.
    serve(machineFile({"k7"}));
    ASSERT_EQ(installer({"DriverInstall"}), 0) << trace();
    const DEVINST k7 = disk("k7");
    ASSERT_NE(k7, 0u);
    EXPECT_FALSE(property(k7, SPDRP_UPPERFILTERS).has_value());

    // Disabling changes nothing of the disk's filters; a property change on a disk with the mark
    // gives it the filter, and the disk's stack is rebuilt after the co-installer ran.
    EXPECT_EQ(simulator({"device", "k7", "disable"}), 0);
    EXPECT_FALSE(property(k7, SPDRP_UPPERFILTERS).has_value());
    EXPECT_EQ(simulator({"device", "k7", "enable"}), 0);
    EXPECT_EQ(simulator({"device", "k7", "propchange"}), 0);
    EXPECT_EQ(property(k7, SPDRP_UPPERFILTERS), Value::multiString({kService}));
    const std::string log = trace();
    EXPECT_TRUE(holds(log, "***** DIF_PROPERTYCHANGE: action!! *****")) << log;
    EXPECT_TRUE(holds(log, "TELMU tmcin_make_upper_filter added TELMUDRV_x64 (")) << log;

    // A change the machine does not know, or of a drive it does not have, is refused.
    EXPECT_NE(simulator({"device", "k7", "reboot"}), 0);
    EXPECT_NE(simulator({"device", "nothing", "propchange"}), 0);
}

std::wstring tagText(uint32_t tag)
{
    return {wchar_t(tag & 0xFF), wchar_t(tag >> 8 & 0xFF), wchar_t(tag >> 16 & 0xFF)};
}

TEST_F(CoInstallerMachineTest, ANewEsataDiskIsTakenOverAndReachedThroughTheFilterUntilItIsFreed)
{
    // What the drive taken over shows: its method (one of those the deduction tries on Windows 6.1
    // with a controller that forces none), the filter, the marked name, and a program reaching the
    // drive through the filter's path with the recorded method.
    auto expectTakenOver = [&](const std::string& log) {
        const DEVINST k7 = disk("k7");
        const auto method = keyValue(k7, L"", L"TELMU_METHOD");
        ASSERT_TRUE(method.has_value() && method->asDWord()) << log;
        const std::wstring tag = tagText(*method->asDWord());
        EXPECT_TRUE(tag == L"BM1" || tag == L"SDV") << log;
        EXPECT_TRUE(holds(log, "TELMU tmcin_deduce_method( " + nsh::text::toUtf8(tag) + " ) [eSATA Bridge] (TMC Chip)  TMC234-1"))
            << log;
        EXPECT_EQ(keyValue(k7, L"", L"TELMU_PREFIX"), Value::string(L"eSATA-2"));
        EXPECT_EQ(keyValue(k7, L"ClassPnP", L"UserRemovalPolicy"), Value::dword(2));
        EXPECT_EQ(property(k7, SPDRP_UPPERFILTERS), Value::multiString({kService}));
        EXPECT_EQ(property(k7, SPDRP_FRIENDLYNAME), Value::string(L"tmSATA eSATA Bridge (TMC Chip) [" + tag + L"]"));

        json status;
        std::string error;
        ASSERT_TRUE(nsh::simulator::machineStatus(status, error)) << error;
        std::string pdo;
        for (const auto& d : status["drives"])
            if (d["name"] == "k7") {
                pdo = d.value("pdoName", "");
                EXPECT_EQ(d["stack"], json::parse(R"(["TELMUDRV", "disk", "port"])"));
            }
        calsemi::CommsCapableDeviceWinImpl comms(L"\\\\.\\TELMUDRV" + nsh::text::fromUtf8Lenient(pdo), L"k7");
        EXPECT_EQ(comms.diskInfoMethod(), *method->asDWord());
        NemroOperationIdentify identify;
        ASSERT_TRUE(comms.sendOperation(identify));
        ASSERT_TRUE(identify.isValid());
        EXPECT_EQ(identify.text(), "Nemro k7 Enterpr");
    };

    // The drive comes without the filter and without a method: the driver reaches its disk by the
    // PDO's name before the co-installer lists the filter.
    serve(machineFile({}));
    ASSERT_EQ(installer({"install"}), 0) << trace();
    ASSERT_EQ(simulator({"plug", "k7"}), 0);
    ASSERT_TRUE(installed("k7")) << trace();
    const DEVINST k7 = disk("k7");
    const std::string log = trace();
    EXPECT_TRUE(holds(log, "TELMU_CoInstall  Subset Deduction on Version 6.01")) << log;
    EXPECT_FALSE(holds(log, "tmcin_deduce_method CreateFile(")) << log;
    EXPECT_TRUE(holds(log, "TELMU tmcin_make_upper_filter added TELMUDRV_x64 (")) << log;
    const auto first = keyValue(k7, L"", L"TELMU_METHOD");
    ASSERT_TRUE(first.has_value() && first->asDWord()) << log;
    expectTakenOver(log);

    // Freeing gives the disk its filters and name back exactly; the disk stays reachable by the
    // driver, so grabbing it again takes it over as the first time.
    ASSERT_EQ(installer({"DeviceFree"}), 0) << trace();
    EXPECT_EQ(property(k7, SPDRP_UPPERFILTERS), Value::multiString({}));
    EXPECT_EQ(property(k7, SPDRP_FRIENDLYNAME), Value::string(L"Nemro k7 Enterprise SCSI Disk Device"));
    EXPECT_FALSE(keyValue(k7, L"", L"TELMU_FRIENDLYNAME").has_value());

    ASSERT_EQ(installer({"DeviceGrab"}), 0) << trace();
    EXPECT_EQ(keyValue(k7, L"", L"TELMU_METHOD"), first) << trace();
    expectTakenOver(trace());
}

TEST_F(CoInstallerMachineTest, AFilterEntryInOtherLetterCaseIsTheFilterAndTheInstallerReturns)
{
    json machine = machineFile({"k7"});
    machine["drives"][0]["deviceProperties"] = {{"UpperFilters", {"telmudrv_x64"}}};
    serve(machine);
    ASSERT_EQ(boundedInstaller({"install"}), 0) << trace();
    const DEVINST k7 = disk("k7");
    EXPECT_EQ(property(k7, SPDRP_UPPERFILTERS), Value::multiString({L"telmudrv_x64"})) << trace();
    json status;
    std::string error;
    ASSERT_TRUE(nsh::simulator::machineStatus(status, error)) << error;
    for (const auto& d : status["drives"]) {
        if (d["name"] == "k7") {
            EXPECT_EQ(d["stack"], json::parse(R"(["TELMUDRV", "disk", "port"])"));
        }
    }
    EXPECT_TRUE(endsOnSigterm());
}

TEST_F(CoInstallerMachineTest, TheGrabAndTheMachinesOwnPassTakeADiskOverOneAfterTheOther)
{
    // On Windows 5.1 the grab tries five methods; its enable of the disk, before they start, is a
    // new disk's arrival to the machine's installer, whose own pass then takes the same disk over.
    json machine = machineFile({"k7"});
    machine["windowsVersion"] = "5.1";
    serve(machine);
    const std::filesystem::path grabTrace = root.path() / "grab-trace.log";
    ASSERT_EQ(boundedInstaller({"--trace", "install"}, grabTrace), 0) << trace();
    ASSERT_TRUE(installed("k7")) << trace();
    std::ifstream in(grabTrace);
    const std::string grab(std::istreambuf_iterator<char>(in), {});
    const std::string own = trace();
    for (const std::string* log : {&grab, &own}) {
        SCOPED_TRACE(*log);
        // Neither one's candidates meet the other's restart of the disk's stack.
        EXPECT_TRUE(holds(*log, "TELMU tmcin_deduce_method( SRW ) [eSATA Bridge] (TMC Chip)  TMC234-1"));
        EXPECT_FALSE(holds(*log, "no method worked"));
        EXPECT_FALSE(holds(*log, "TELMU_Deduce WaitForSingleObject("));
    }
    EXPECT_TRUE(holds(own, "TELMU_CoInstall( DIF_NEWDEVICEWIZARD_FINISHINSTALL )")) << own;
    const DEVINST k7 = disk("k7");
    EXPECT_EQ(keyValue(k7, L"", L"TELMU_METHOD"), Value::dword(0x00575253)); // "SRW"
    EXPECT_EQ(property(k7, SPDRP_UPPERFILTERS), Value::multiString({kService}));
    EXPECT_EQ(property(k7, SPDRP_FRIENDLYNAME), Value::string(L"tmSATA eSATA Bridge (TMC Chip) [SRW]"));
}

TEST_F(CoInstallerMachineTest, ANameBeyondAsciiComesBackExactlyWhenTheDiskIsFreed)
{
    const std::wstring name = L"Nemro k7 \u00e9\u00fc \u4e2d (old) [FPT]";
    json machine = machineFile({"k7"});
    machine["drives"][0]["deviceProperties"] = {{"FriendlyName", nsh::text::toUtf8(name)}};
    serve(machine);
    const DEVINST k7 = disk("k7");
    EXPECT_EQ(property(k7, SPDRP_FRIENDLYNAME), Value::string(name));
    ASSERT_EQ(installer({"install"}), 0) << trace();
    EXPECT_EQ(keyValue(k7, L"", L"TELMU_FRIENDLYNAME"), Value::string(name));
    ASSERT_EQ(installer({"DeviceFree"}), 0) << trace();
    EXPECT_EQ(property(k7, SPDRP_FRIENDLYNAME), Value::string(name));
}

// Installing the package again (to repair or update it) while the machine runs and has the
// co-installer loaded: the machine stays up, every drive stays reachable, and the disk taken over
// keeps its filter and answers through it; the machine's own passes load the new co-installer.
TEST_F(CoInstallerMachineTest, TheMachineRunsOnThroughInstallsInARow)
{
    serve(machineFile({"k7", "plain", "foreign"}));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("install " + std::to_string(round));
        ASSERT_EQ(boundedInstaller({"install"}), 0) << trace();
        // A state change runs the co-installer the machine loaded, as the device manager's does.
        ASSERT_EQ(simulator({"device", "k7", "propchange"}), 0) << trace();
        int status = 0;
        ASSERT_NE(waitpid(m_pid, &status, WNOHANG), m_pid) << "the machine died";
        json machine;
        std::string error;
        ASSERT_TRUE(nsh::simulator::machineStatus(machine, error)) << error;
        for (const auto& d : machine["drives"]) {
            SCOPED_TRACE(d.value("name", ""));
            EXPECT_TRUE(d.value("plugged", false));
            uint32_t opened = 0;
            const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(d.value("diskNumber", -1));
            nsh::device::DeviceHandle handle = nsh::device::DeviceHandle::open(
                path, nsh::device::kGenericRead | nsh::device::kGenericWrite,
                nsh::device::kFileShareRead | nsh::device::kFileShareWrite, &opened);
            ASSERT_TRUE(handle.isValid()) << opened;
            std::vector<uint8_t> sector(512, 0);
            uint32_t done = 0;
            EXPECT_TRUE(handle.read(0, sector.data(), 512, &done, &opened)) << opened;
            if (d["name"] == "k7") {
                EXPECT_EQ(d["stack"], json::parse(R"(["TELMUDRV", "disk", "port"])"));
                calsemi::CommsCapableDeviceWinImpl comms(
                    L"\\\\.\\TELMUDRV" + nsh::text::fromUtf8Lenient(d.value("pdoName", "")), L"k7");
                NemroOperationIdentify identify;
                EXPECT_TRUE(comms.sendOperation(identify) && identify.isValid());
            }
        }
    }
    EXPECT_TRUE(endsOnSigterm());
}

} // namespace
