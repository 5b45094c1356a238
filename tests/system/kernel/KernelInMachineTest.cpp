// The filter driver as a layer of the running simulated machine: nsh_simulator serves a machine
// file with an eSATA k7 drive stacked under TELMUDRV_x64, and this process (or another user's)
// opens "\\.\TELMUDRV" + the disk's PDO name through platform/device, as the service does.
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/DeviceHandle.h"
#include "platform/device/DiskAdministration.h"
#include "platform/device/SimulatorConnection.h"
#include "platform/text/Utf8.h"
#include "remotecommsdriver/source/inc/TelmuIoctl.h"
#include "simulator/MachineDescription.h"
#include "simulator/SimulatorControl.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nsh::device;
using nlohmann::json;

namespace {

constexpr uid_t kStranger = 65534;
constexpr uint32_t kAccess = kGenericRead | kGenericWrite;
constexpr uint32_t kShare = kFileShareRead | kFileShareWrite;
constexpr uint32_t kIoctlDiskGetPartitionInfoEx = 0x70048;

std::string program(const std::string& name) { return (nsh::test::binaryFolder().parent_path() / "bin" / name).string(); }

using nsh::test::waitFor;

// The k7 drive of a test machine: its controller's transports and its TELMU_METHOD.
json k7Drive(const std::string& method, const std::vector<std::string>& transports, bool plugged = true)
{
    return {{"name", "k7"}, {"bus", "esata"}, {"vendor", "Nemro"}, {"product", "k7 Enterprise"}, {"serial", "K7E0000001"},
            {"firmware", "k7"}, {"plugged", plugged}, {"transports", transports},
            {"deviceProperties", {{"UpperFilters", {"TELMUDRV_x64"}}}},
            {"deviceKeyValues", {{"TELMU_METHOD", {{"tag", method}}}}},
            {"media", {{"length", "1 GB"}, {"style", "MBR"}, {"partitions", {{{"fileSystem", "NTFS"}, {"label", "k7"}}}}}}};
}

const std::vector<std::string> kAllTransports = {"sector", "scsi", "ata", "ide", "smart", "miniport"};

// The same drive with other media.
json k7DriveWith(const json& media)
{
    json drive = k7Drive("APT", kAllTransports);
    drive["media"] = media;
    return drive;
}

// The same drive on USB, which the filter reaches by the vendor SCSI command (UPT).
json usbK7With(const json& media)
{
    json drive = k7DriveWith(media);
    drive["bus"] = "usb";
    drive["vendorId"] = "3A5C";
    drive["productId"] = "1060";
    drive["serial"] = "K7U000000001";
    drive["deviceKeyValues"]["TELMU_METHOD"]["tag"] = "UPT";
    return drive;
}

// Answer of one control request on a handle.
struct Answer {
    bool ok = false;
    uint32_t error = 0;
    std::vector<uint8_t> bytes;
};

Answer control(const DeviceHandle& handle, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize)
{
    Answer answer;
    answer.bytes.assign(outSize, 0);
    uint32_t returned = 0;
    answer.ok = handle.control(code, in.data(), static_cast<uint32_t>(in.size()), answer.bytes.data(), outSize, &returned, &answer.error);
    answer.bytes.resize(answer.ok ? returned : 0);
    return answer;
}

// The chip's own identification: command 0, no payload; its answer names the chip at byte 32
// (space-padded).
Answer identify(const DeviceHandle& handle) { return control(handle, IOCTL_TELMU_COMMAND, {0, 0, 0, 0}, 500); }

std::string textAt(const std::vector<uint8_t>& bytes, size_t offset, size_t length)
{
    if (bytes.size() < offset + length)
        return {};
    std::string text(reinterpret_cast<const char*>(bytes.data() + offset), length);
    text = text.substr(0, text.find('\0'));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value = 0;
    if (bytes.size() >= offset + 4)
        std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

json k7Status()
{
    json status;
    std::string error;
    if (!nsh::simulator::machineStatus(status, error))
        return json();
    for (const auto& drive : status["drives"])
        if (drive.value("name", "") == "k7")
            return drive;
    return json();
}

// A volume's device path by its drive letter ("E").
std::wstring volumePath(const std::string& letter) { return L"\\\\.\\" + nsh::text::fromUtf8Lenient(letter) + L":"; }

// The k7's disk by its number, as programs open it.
std::wstring physicalDrive() { return L"\\\\.\\PhysicalDrive" + std::to_wstring(k7Status().value("diskNumber", -1)); }

// The UTF-16 text at an offset of a volume list (0: none).
std::string listText(const std::vector<uint8_t>& list, uint32_t offset)
{
    std::string text;
    for (size_t at = offset; offset && at + 1 < list.size() && (list[at] || list[at + 1]); at += 2)
        text += static_cast<char>(list[at]);
    return text;
}

std::wstring diskPath()
{
    std::string pdo = k7Status().value("pdoName", "");
    return L"\\\\.\\TELMUDRV" + nsh::text::fromUtf8Lenient(pdo);
}

int receivedBy(const std::string& transport)
{
    json chip = k7Status()["firmwareState"]["chip"];
    return chip.contains("received") ? chip["received"].value(transport, 0) : 0;
}

// Bodies of the agents: open the path (the argument) and answer the error; take the disk's
// ownership by an upload and keep the handle; die with the handle open.
DeviceHandle g_kept;

int openPath(const std::string& path)
{
    uint32_t error = 0;
    DeviceHandle handle = DeviceHandle::open(nsh::text::fromUtf8Lenient(path), kAccess, kShare, &error);
    return handle.isValid() ? 0 : static_cast<int>(error);
}

int ownDisk(const std::string& path)
{
    uint32_t error = 0;
    g_kept = DeviceHandle::open(nsh::text::fromUtf8Lenient(path), kAccess, kShare, &error);
    if (!g_kept.isValid())
        return static_cast<int>(error);
    Answer upload = control(g_kept, IOCTL_TELMU_DISK_UPLOAD, {}, 4096);
    return upload.ok ? 0 : static_cast<int>(upload.error);
}

int die(const std::string&) { ::_exit(0); }

class KernelInMachineTest : public ::testing::Test {
protected:
    KernelInMachineTest() { ::chmod(root.path().c_str(), 0755); }
    ~KernelInMachineTest() override { EXPECT_EQ(stop(), 0) << "the simulator ends cleanly (no sanitizer report)"; }

    void start(const json& drive)
    {
        // Each machine starts from a fresh machine folder (device properties, drive state).
        std::filesystem::remove_all(root.path() / "machine");
        json machine = {{"installedDrivers", {"TELMUDRV_x64"}}, {"drives", {drive}}};
        std::string file = (root.path() / "machine.json").string();
        std::ofstream(file) << machine.dump(2);
        std::string log = (root.path() / "simulator.log").string();
        m_pid = fork();
        if (m_pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 2);
            std::string path = program("nsh_simulator");
            execl(path.c_str(), path.c_str(), "serve", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        json status;
        std::string error;
        ASSERT_TRUE(waitFor([&] { return nsh::simulator::machineStatus(status, error); })) << error;
    }

    int stop()
    {
        if (m_pid <= 0)
            return 0;
        kill(m_pid, SIGTERM);
        int status = 0;
        if (!waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; })) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    DeviceHandle open(uint32_t* error = nullptr) { return DeviceHandle::open(diskPath(), kAccess, kShare, error); }

    nsh::test::TempRoot root;
    nsh::test::OtherUserAgent stranger{kStranger, {openPath}};
    nsh::test::OtherUserAgent owner{0, {ownDisk, die}};
    pid_t m_pid = 0;
};

struct MethodCase {
    const char* method;
    std::vector<std::string> transports;
    const char* carriedBy; // the request kind the chip hears the exchange by; null: refused
};

TEST_F(KernelInMachineTest, EachMethodTheControllerLetsThroughReachesTheChip)
{
    const MethodCase cases[] = {
        {"APT", kAllTransports, "ATA pass-through"},
        // IPT sends its block by verifies and reads the answer by IDE pass-through.
        {"IPT", kAllTransports, "verify bytes"},
        {"BM1", kAllTransports, "mailbox"},
        {"SDV", kAllTransports, "verify bytes"},
        {"FPT", kAllTransports, "vendor SCSI command"},
        {"UPT", kAllTransports, "vendor SCSI command"},
        {"IPT", {"sector", "ide"}, "verify bytes"},
        {"IPT", {"ide"}, nullptr},
        {"APT", {"sector", "scsi", "ide", "smart", "miniport"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " over " + json(c.transports).dump());
        start(k7Drive(c.method, c.transports));
        uint32_t error = 0;
        DeviceHandle handle = open(&error);
        ASSERT_TRUE(handle.isValid()) << error;
        int before = c.carriedBy ? receivedBy(c.carriedBy) : 0;
        Answer answer = identify(handle);
        if (c.carriedBy) {
            ASSERT_TRUE(answer.ok) << answer.error << " " << k7Status()["firmwareState"]["chip"].dump();
            EXPECT_GE(answer.bytes.size(), 4u + 100u);
            EXPECT_EQ(textAt(answer.bytes, 4 + 32, 40), "eSATA Bridge");
            EXPECT_GT(receivedBy(c.carriedBy), before) << k7Status()["firmwareState"]["chip"].dump();
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_TRUE(k7Status()["firmwareState"]["chip"]["received"].empty()) << k7Status()["firmwareState"]["chip"].dump();
        }
        handle.close();
        ASSERT_EQ(stop(), 0);
    }
}

TEST_F(KernelInMachineTest, AReadOnlyCommandAfterOneWithPayloadReadsTheChipByFptAndUpt)
{
    for (const char* method : {"FPT", "UPT"}) {
        SCOPED_TRACE(method);
        start(k7Drive(method, kAllTransports));
        DeviceHandle handle = open();
        ASSERT_TRUE(handle.isValid());
        // A command with payload: its answer's head comes back in the sense data.
        Answer withPayload = control(handle, IOCTL_TELMU_COMMAND, {0, 0, 0, 0, 1, 2, 3, 4}, 4);
        ASSERT_TRUE(withPayload.ok) << withPayload.error;
        // Nothing to send, room for an answer: the answer is read from the chip, not taken from
        // what the last exchange left in the handle's block.
        int before = receivedBy("vendor SCSI command");
        Answer readOnly = control(handle, IOCTL_TELMU_COMMAND, {}, 500);
        ASSERT_TRUE(readOnly.ok) << readOnly.error;
        EXPECT_EQ(receivedBy("vendor SCSI command"), before + 1);
        EXPECT_GE(readOnly.bytes.size(), 4u + 100u);
        EXPECT_EQ(textAt(readOnly.bytes, 4 + 32, 40), "eSATA Bridge");
        // That answer left its payload length in the block: the next read-only command is still
        // read from the chip, not handed that answer again without a transfer.
        Answer again = control(handle, IOCTL_TELMU_COMMAND, {}, 500);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(receivedBy("vendor SCSI command"), before + 2);
        EXPECT_EQ(textAt(again.bytes, 4 + 32, 40), "eSATA Bridge");
        handle.close();
        ASSERT_EQ(stop(), 0);
    }
}

TEST_F(KernelInMachineTest, TheLongestTimeOutAndVerifyLengthAreBoundedWithoutOverflow)
{
    start(k7Drive("SDV", kAllTransports));
    DeviceHandle handle = open();
    ASSERT_TRUE(handle.isValid());
    std::vector<uint8_t> setup(8, 0xFF);
    setup[4] = 3;
    setup[5] = setup[6] = setup[7] = 0;
    Answer inForce = control(handle, IOCTL_TELMU_SETUP, setup, 8);
    ASSERT_TRUE(inForce.ok) << inForce.error;
    EXPECT_EQ(u32At(inForce.bytes, 0), TELMU_MAX_TIMEOUT);
    EXPECT_EQ(u32At(inForce.bytes, 4), 3u);
    // A verify of the longest length: its wait is the handle's time-out for every million bytes.
    std::vector<uint8_t> verify(16, 0);
    for (size_t i = 8; i < 12; ++i)
        verify[i] = 0xFF;
    control(handle, IOCTL_TELMU_VERIFY, verify, 0);
    EXPECT_TRUE(identify(handle).ok);
    handle.close();
    EXPECT_EQ(stop(), 0) << "the simulator ends cleanly (no sanitizer report)";
}

TEST_F(KernelInMachineTest, ThePathIsNotFoundWhileTheDiskOrTheDriverIsAbsent)
{
    start(k7Drive("APT", kAllTransports, false));
    // Before the plug: no filter device, so no driver and no control device.
    uint32_t error = 0;
    EXPECT_FALSE(DeviceHandle::open(L"\\\\.\\TELMUDRV\\Device\\0000002a", kAccess, kShare, &error).isValid());
    EXPECT_EQ(error, kErrorFileNotFound);
    std::string why;
    ASSERT_TRUE(nsh::simulator::plugDrive("k7", why)) << why;
    std::wstring path = diskPath();
    EXPECT_TRUE(DeviceHandle::open(path, kAccess, kShare, &error).isValid()) << error;
    // A PDO name that is not a disk's, while the driver runs.
    EXPECT_FALSE(DeviceHandle::open(L"\\\\.\\TELMUDRV\\Device\\00000099", kAccess, kShare, &error).isValid());
    EXPECT_EQ(error, kErrorFileNotFound);
    ASSERT_TRUE(nsh::simulator::unplugDrive("k7", why)) << why;
    EXPECT_FALSE(DeviceHandle::open(path, kAccess, kShare, &error).isValid());
    EXPECT_EQ(error, kErrorFileNotFound);
    // Plugged again, the disk is reached again.
    ASSERT_TRUE(nsh::simulator::plugDrive("k7", why)) << why;
    DeviceHandle again = open(&error);
    ASSERT_TRUE(again.isValid()) << error;
    EXPECT_TRUE(identify(again).ok);
}

TEST_F(KernelInMachineTest, OnlyTheSystemAccountAndAdministratorsMayOpenIt)
{
    start(k7Drive("APT", kAllTransports));
    std::string path = nsh::text::toUtf8(diskPath());
    EXPECT_EQ(stranger.run(0, path), static_cast<int>(kErrorAccessDenied));
    EXPECT_EQ(stranger.run(0, "\\\\.\\TELMUDRV"), static_cast<int>(kErrorAccessDenied));
    EXPECT_EQ(openPath(path), 0);
}

// The upload's owner dies before its mount: the disk is free again, and the volume the upload
// dismounted is mounted again, as the file system mounts a dismounted volume nothing keeps locked.
TEST_F(KernelInMachineTest, TheOwnersDeathReleasesTheDisk)
{
    start(k7Drive("APT", kAllTransports));
    DeviceHandle mine = open();
    ASSERT_TRUE(mine.isValid());
    ASSERT_EQ(owner.run(0, nsh::text::toUtf8(diskPath())), 0);
    Answer refused = identify(mine);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, kErrorBusy);
    EXPECT_TRUE(k7Status()["volumes"].empty()) << "the owned disk's volume is dismounted";
    EXPECT_EQ(owner.run(1), -1) << "the owner died with its handle open";
    EXPECT_TRUE(waitFor([&] { return identify(mine).ok; }));
    EXPECT_TRUE(waitFor([&] { return k7Status()["volumes"].size() == 1; })) << k7Status()["volumes"].dump();
}

// The service's lock and unlock through the filter; in the second case the disk's stack is
// started again between them (a property change, as the co-installer or an administrator asks),
// and the new stack's mount must bring back what the old one's dismount took away.
TEST_F(KernelInMachineTest, DeauthTakesTheMachinesVolumesAwayAndMountBringsThemBack)
{
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "the stack restarted between" : "one stack");
        stop();
        start(k7Drive("APT", kAllTransports));
        ASSERT_EQ(k7Status()["volumes"].size(), 1u);
        DeviceHandle handle = open();
        ASSERT_TRUE(handle.isValid());
        Answer deauth = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
        ASSERT_TRUE(deauth.ok) << deauth.error;
        EXPECT_EQ(u32At(deauth.bytes, 24), TELMU_STATE_UNAUTH);
        EXPECT_TRUE(k7Status()["volumes"].empty()) << k7Status()["volumes"].dump();
        if (restarted) {
            handle.close();
            json reply;
            ASSERT_TRUE(nsh::device::simulatorQuery(
                {{"op", "setup"}, {"call", "changeDriveState"}, {"drive", "k7"}, {"change", "propchange"}}, reply));
            ASSERT_EQ(reply.value("error", 1u), 0u) << reply.dump();
            handle = open();
            ASSERT_TRUE(handle.isValid());
        }
        Answer mount = control(handle, TELMU_DISK_MOUNT, {}, 0);
        ASSERT_TRUE(mount.ok) << mount.error;
        ASSERT_EQ(k7Status()["volumes"].size(), 1u) << k7Status().dump();
        EXPECT_EQ(k7Status()["volumes"][0].value("label", ""), "k7");
    }
}

TEST_F(KernelInMachineTest, TheDisksOwnPathIsJudgedByTheFilter)
{
    start(k7Drive("APT", kAllTransports));
    uint32_t error = 0;
    DeviceHandle disk = DeviceHandle::open(physicalDrive(), kAccess, kShare, &error);
    ASSERT_TRUE(disk.isValid()) << error;
    const std::vector<uint8_t> sector(512, 0x5A);
    const uint64_t gap = 100 * 512; // before the first partition
    uint32_t done = 0;
    ASSERT_TRUE(disk.write(gap, sector.data(), 512, &done, &error)) << error;

    // Owned by another handle: writes and control requests are refused, reads see zeros.
    DeviceHandle owner = open();
    Answer upload = control(owner, IOCTL_TELMU_DISK_UPLOAD, {}, 4096);
    ASSERT_TRUE(upload.ok) << upload.error;
    EXPECT_EQ(u32At(upload.bytes, 24), TELMU_STATE_DISMOUNTED);
    EXPECT_FALSE(disk.write(gap, sector.data(), 512, &done, &error));
    EXPECT_EQ(error, kErrorBusy);
    Answer length = control(disk, kIoctlDiskGetLengthInfo, {}, 8);
    EXPECT_FALSE(length.ok);
    EXPECT_EQ(length.error, kErrorBusy);
    std::vector<uint8_t> read(512, 0xFF);
    ASSERT_TRUE(disk.read(gap, read.data(), 512, &done, &error)) << error;
    EXPECT_EQ(read, std::vector<uint8_t>(512, 0));
    owner.close();
    ASSERT_TRUE(disk.write(gap, sector.data(), 512, &done, &error)) << error;
    ASSERT_TRUE(disk.read(gap, read.data(), 512, &done, &error)) << error;
    EXPECT_EQ(read, sector);

    // Not authenticated: only the requests a locked disk answers pass.
    DeviceHandle control_ = open();
    Answer deauth = control(control_, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_TRUE(deauth.ok) << deauth.error;
    ASSERT_EQ(u32At(deauth.bytes, 24), TELMU_STATE_UNAUTH);
    struct Case {
        uint32_t code;
        uint32_t outSize;
        uint32_t error; // 0: answered
    } cases[] = {
        {kIoctlDiskGetLengthInfo, 8, 0},
        {kIoctlStorageGetDeviceNumber, 12, 0},
        {kIoctlDiskGetPartitionInfoEx, 144, 6001}, // ERROR_DECRYPTION_FAILED
        {kIoctlDiskGetDriveLayoutEx, 4096, 6001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Answer answer = control(disk, c.code, {}, c.outSize);
        EXPECT_EQ(answer.ok, c.error == 0);
        EXPECT_EQ(answer.error, c.error);
    }
    ASSERT_TRUE(control(control_, TELMU_DISK_MOUNT, {}, 0).ok);
    EXPECT_TRUE(control(disk, kIoctlDiskGetDriveLayoutEx, {}, 4096).ok);
}

TEST_F(KernelInMachineTest, TheDriversVolumesAreTheMachinesWithTheirLetterAndLock)
{
    start(k7Drive("APT", kAllTransports));
    json volume = k7Status()["volumes"][0];
    const std::string letter = volume.value("letter", "");
    ASSERT_FALSE(letter.empty());
    DeviceHandle handle = open();
    Answer list = control(handle, IOCTL_TELMU_DISK_VOLUMES, {}, 4096);
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_EQ(u32At(list.bytes, 32), 1u);
    EXPECT_EQ(listText(list.bytes, u32At(list.bytes, 36)), letter + ":");

    // A program that holds the volume open keeps the driver from locking it: the volume stays,
    // and the list says so.
    uint32_t error = 0;
    DeviceHandle held = DeviceHandle::open(volumePath(letter), kGenericRead, kShare, &error);
    ASSERT_TRUE(held.isValid()) << error;
    Answer refused = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(u32At(refused.bytes, 24), TELMU_STATE_DISMOUNTING);
    EXPECT_NE(u32At(refused.bytes, 36 + 16), 0u) << "the entry keeps the lock's failure";
    EXPECT_EQ(k7Status()["volumes"].size(), 1u);
    held.close();
    Answer deauth = control(handle, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_TRUE(deauth.ok) << deauth.error;
    EXPECT_EQ(u32At(deauth.bytes, 24), TELMU_STATE_UNAUTH);
    EXPECT_TRUE(k7Status()["volumes"].empty()) << k7Status()["volumes"].dump();
}

TEST_F(KernelInMachineTest, AnUnplugWithAHandleOpenLeavesTheHandleFailingAndTheMachineWhole)
{
    start(k7Drive("APT", kAllTransports));
    DeviceHandle handle = open();
    ASSERT_TRUE(handle.isValid());
    ASSERT_TRUE(identify(handle).ok);
    std::string why;
    ASSERT_TRUE(nsh::simulator::unplugDrive("k7", why)) << why;
    EXPECT_FALSE(identify(handle).ok);
    ASSERT_TRUE(nsh::simulator::plugDrive("k7", why)) << why;
    EXPECT_FALSE(identify(handle).ok) << "a handle on the old disk stays dead";
    handle.close();
    DeviceHandle fresh = open();
    ASSERT_TRUE(fresh.isValid());
    EXPECT_TRUE(identify(fresh).ok);
}

// The k7's volumes as the machine shows them: letter -> partition.
std::map<std::string, int> machineVolumes()
{
    std::map<std::string, int> volumes;
    const json drive = k7Status();
    for (const auto& v : drive["volumes"])
        volumes[v.value("letter", "")] = v.value("partition", 0);
    return volumes;
}

// The drive letters of a volume list, in its order.
std::vector<std::string> listedLetters(const std::vector<uint8_t>& list)
{
    std::vector<std::string> letters;
    for (uint32_t i = 0; i < u32At(list, 32) && 36 + 20 * (i + 1) <= list.size(); ++i)
        letters.push_back(listText(list, u32At(list, 36 + 20 * i)));
    return letters;
}

// The k7 repartitioned by the disk tools, as the system's partitioning tool does it: cleaned,
// then one NTFS partition of SIZES[i] bytes (0: the rest) with LETTERS[i] each.
void repartition(const std::vector<uint64_t>& sizes, const std::vector<std::string>& letters)
{
    const uint32_t disk = k7Status().value("diskNumber", 0u);
    std::string error;
    ASSERT_TRUE(nsh::device::cleanDisk(disk, error)) << error;
    uint64_t offset = 1 << 20;
    for (size_t i = 0; i < sizes.size(); ++i) {
        nsh::device::DiskLayout layout;
        ASSERT_TRUE(nsh::device::diskLayout(disk, layout, error)) << error;
        uint64_t length = sizes[i] ? sizes[i] : layout.length - offset;
        uint32_t number = 0;
        ASSERT_TRUE(nsh::device::createPartition(disk, "primary", offset, length, number, error)) << error;
        ASSERT_TRUE(nsh::device::formatPartition(disk, number, "NTFS", "k7" + letters[i], error)) << error;
        std::string letter;
        ASSERT_TRUE(nsh::device::assignDriveLetter(disk, number, letters[i], letter, error)) << error;
        offset += length;
    }
}

struct HeldVolumeCase {
    const char* name;
    json media;
    std::vector<uint64_t> repartition; // when not empty: the k7 is repartitioned after the start
    std::vector<std::string> letters;  // the volumes, in partition order
    std::string held;                  // the volume a program holds open
    bool usb = false;                  // the k7 on USB instead of eSATA
};

// A lock of the drive while a program holds one of its volumes open: the driver dismounts the
// others and reports the one it could not lock. The drive stays unlocked, and the volumes it
// dismounted are mounted again as their lock ends, as the file system mounts a dismounted volume
// that nothing keeps locked: every volume stays usable, and the holder goes on writing. Whatever
// the layout: two volumes, two made by a repartition after the driver started, one behind a GPT
// disk's reserved partition; and on USB.
TEST_F(KernelInMachineTest, ALockRefusedByAHeldVolumeLeavesEveryVolumeUsable)
{
    const HeldVolumeCase cases[] = {
        {"two volumes, E: held",
         {{"length", "1 GB"}, {"style", "MBR"},
          {"partitions", {{{"length", 400 << 20}, {"fileSystem", "NTFS"}, {"label", "RAID0"}}, {{"fileSystem", "NTFS"}, {"label", "RAID1"}}}}},
         {}, {"D", "E"}, "E"},
        {"repartitioned to D: and F:, F: held",
         {{"length", "1 GB"}, {"style", "MBR"}, {"partitions", {{{"fileSystem", "NTFS"}, {"label", "k7"}}}}},
         {300 << 20, 0}, {"D", "F"}, "F"},
        {"GPT, one volume, D: held",
         {{"length", "1 GB"}, {"style", "GPT"},
          {"partitions", {{{"kind", "msr"}, {"length", 128 << 20}}, {{"fileSystem", "NTFS"}, {"label", "k7"}}}}},
         {}, {"D"}, "D"},
        {"on USB, two volumes, E: held",
         {{"length", "1 GB"}, {"style", "MBR"},
          {"partitions", {{{"length", 400 << 20}, {"fileSystem", "NTFS"}, {"label", "RAID0"}}, {{"fileSystem", "NTFS"}, {"label", "RAID1"}}}}},
         {}, {"D", "E"}, "E", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.usb ? usbK7With(c.media) : k7DriveWith(c.media));
        if (!c.repartition.empty())
            repartition(c.repartition, c.letters);
        ASSERT_EQ(machineVolumes().size(), c.letters.size()) << k7Status()["volumes"].dump();
        DeviceHandle driver = open();
        ASSERT_TRUE(driver.isValid());
        Answer list = control(driver, IOCTL_TELMU_DISK_VOLUMES, {}, 4096);
        ASSERT_TRUE(list.ok) << list.error;
        std::vector<std::string> expected;
        for (const auto& letter : c.letters)
            expected.push_back(letter + ":");
        EXPECT_EQ(listedLetters(list.bytes), expected) << "the driver's list is the machine's volumes";

        uint32_t error = 0;
        DeviceHandle held = DeviceHandle::open(volumePath(c.held), kAccess, kShare, &error);
        ASSERT_TRUE(held.isValid()) << error;
        const std::vector<uint8_t> sector(512, 0xA5);
        uint32_t done = 0;
        ASSERT_TRUE(held.write(0, sector.data(), 512, &done, &error)) << error;

        Answer refused = control(driver, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
        ASSERT_TRUE(refused.ok) << refused.error;
        EXPECT_EQ(u32At(refused.bytes, 24), TELMU_STATE_DISMOUNTING);
        const std::vector<std::string> letters = listedLetters(refused.bytes);
        ASSERT_EQ(letters.size(), c.letters.size());
        for (size_t i = 0; i < letters.size(); ++i) {
            const uint32_t status = u32At(refused.bytes, 36 + 20 * static_cast<uint32_t>(i) + 16);
            if (letters[i] == c.held + ":")
                EXPECT_NE(status, 0u) << letters[i] << ": the entry keeps the lock's failure";
            else
                EXPECT_EQ(status, 0u) << letters[i];
        }
        auto shown = machineVolumes();
        EXPECT_EQ(shown.size(), c.letters.size()) << k7Status()["volumes"].dump() << ": every volume stays";
        for (const auto& letter : c.letters) {
            if (letter == c.held)
                continue;
            DeviceHandle again = DeviceHandle::open(volumePath(letter), kAccess, kShare, &error);
            ASSERT_TRUE(again.isValid()) << letter << ": error " << error;
            std::vector<uint8_t> read(512, 0);
            EXPECT_TRUE(again.read(0, read.data(), 512, &done, &error)) << letter << ": error " << error;
            // Another account finds the volume too, and is still kept from its data.
            EXPECT_EQ(stranger.run(0, nsh::text::toUtf8(volumePath(letter))), static_cast<int>(kErrorAccessDenied)) << letter;
        }
        EXPECT_TRUE(held.write(512, sector.data(), 512, &done, &error)) << error << ": the holder writes on";
        std::vector<uint8_t> back(512, 0);
        EXPECT_TRUE(held.read(0, back.data(), 512, &done, &error)) << error;
        EXPECT_EQ(back, sector);

        // Let go, the lock takes every volume; the mount brings them all back.
        held.close();
        Answer deauth = control(driver, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
        ASSERT_TRUE(deauth.ok) << deauth.error;
        EXPECT_EQ(u32At(deauth.bytes, 24), TELMU_STATE_UNAUTH);
        EXPECT_TRUE(machineVolumes().empty()) << k7Status()["volumes"].dump();
        ASSERT_TRUE(control(driver, TELMU_DISK_MOUNT, {}, 0).ok);
        EXPECT_EQ(machineVolumes().size(), c.letters.size()) << k7Status()["volumes"].dump();
        driver.close();
        ASSERT_EQ(stop(), 0);
    }
}

// While the drive is not authenticated the disk tools' layout requests travel the disk's path
// like any other and are refused there; the disk keeps its partitions.
TEST_F(KernelInMachineTest, TheToolsLayoutRequestsAreJudgedByTheFilter)
{
    start(k7Drive("APT", kAllTransports));
    const uint32_t disk = k7Status().value("diskNumber", 0u);
    DeviceHandle driver = open();
    Answer deauth = control(driver, IOCTL_TELMU_DISK_DEAUTH, {}, 4096);
    ASSERT_TRUE(deauth.ok) << deauth.error;
    ASSERT_EQ(u32At(deauth.bytes, 24), TELMU_STATE_UNAUTH);
    std::string error;
    EXPECT_FALSE(nsh::device::cleanDisk(disk, error));
    EXPECT_NE(error.find("6001"), std::string::npos) << error;
    uint32_t number = 0;
    EXPECT_FALSE(nsh::device::createPartition(disk, "primary", 600 << 20, 100 << 20, number, error));
    nsh::device::DiskLayout layout;
    ASSERT_TRUE(nsh::device::diskLayout(disk, layout, error)) << error;
    ASSERT_EQ(layout.partitions.size(), 1u);
    EXPECT_EQ(layout.partitions[0].label, "k7");

    // Authenticated again, the same requests are carried out and the driver sees the new layout.
    ASSERT_TRUE(control(driver, TELMU_DISK_MOUNT, {}, 0).ok);
    ASSERT_TRUE(nsh::device::cleanDisk(disk, error)) << error;
    Answer list = control(driver, IOCTL_TELMU_DISK_VOLUMES, {}, 4096);
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(u32At(list.bytes, 32), 0u) << "a clean disk has no volume";
}

// Only a disk is reached through the control device: a volume's name is refused.
TEST_F(KernelInMachineTest, ANameThatIsNotADiskIsRefused)
{
    start(k7Drive("APT", kAllTransports));
    uint32_t error = 0;
    EXPECT_FALSE(DeviceHandle::open(L"\\\\.\\TELMUDRV\\Device\\HarddiskVolume1", kAccess, kShare, &error).isValid());
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_TRUE(open(&error).isValid()) << error;
}

// The drive pulled out while a read of its filtered disk runs: the read is answered, the drive
// comes back filtered when plugged in again, and the machine ends on SIGTERM.
TEST_F(KernelInMachineTest, ARemovalDuringAReadIsAnsweredAndTheDiskComesBackFiltered)
{
    start(k7Drive("APT", kAllTransports));
    uint32_t error = 0;
    DeviceHandle disk = DeviceHandle::open(physicalDrive(), kAccess, kShare, &error);
    ASSERT_TRUE(disk.isValid()) << error;
    nsh::simulator::Fault removal;
    removal.drive = "k7";
    removal.call = "read";
    removal.kind = nsh::simulator::FaultKind::Remove;
    removal.times = 1;
    std::string why;
    ASSERT_TRUE(nsh::simulator::injectFault(removal, why)) << why;
    std::vector<uint8_t> data(512, 0);
    uint32_t done = 0;
    // A read that is never answered is ended with the machine, so the test itself never hangs.
    std::atomic<bool> answered{false};
    bool read = true;
    std::thread reader([&] {
        read = disk.read(0, data.data(), 512, &done, &error);
        answered = true;
    });
    const bool inTime = waitFor([&] { return answered.load(); });
    if (!inTime)
        kill(m_pid, SIGKILL);
    reader.join();
    ASSERT_TRUE(inTime) << "the read during the removal was never answered";
    EXPECT_FALSE(read);
    EXPECT_EQ(error, kErrorDeviceNotConnected);
    EXPECT_FALSE(k7Status().value("plugged", true));
    ASSERT_TRUE(nsh::simulator::plugDrive("k7", why)) << why;
    EXPECT_EQ(k7Status()["stack"], json::parse(R"(["TELMUDRV", "disk", "port"])"));
    DeviceHandle again = DeviceHandle::open(physicalDrive(), kAccess, kShare, &error);
    ASSERT_TRUE(again.isValid()) << error;
    EXPECT_TRUE(again.read(0, data.data(), 512, &done, &error)) << error;
    EXPECT_TRUE(identify(open()).ok);
    disk.close();
    again.close();
    EXPECT_EQ(stop(), 0);
}

} // namespace
