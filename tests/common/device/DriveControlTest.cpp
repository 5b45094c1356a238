// Drive and volume control on the default machine: letters with "A" last, lock, dismount and
// unlock on a free and a busy volume, eject stopped by a failed media-removal request, opening a
// disk by number, update-properties raising volume events, the narrow twins, and the queries as a
// user who gets no data access.
#include "common/device/DriveControl.h"
#include "common/device/DiskFormatter.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/DeviceErrors.h"
#include "simulator/MachineFile.h"
#include "simulator/SimulatorControl.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace nsh::device;

namespace {

class DriveControlTest : public ::testing::Test {
protected:
    uint32_t diskNumber(const std::string& name)
    {
        nlohmann::json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                return d["diskNumber"];
        return 0xFFFFFFFF;
    }

    DeviceHandle openVolume(const std::string& drive, size_t index)
    {
        auto volumes = volumePathsOfDisk(7, diskNumber(drive));
        return openDevice(volumes.at(index), kDeviceMaximumAllowed, kDeviceShareAll);
    }

    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
};

TEST_F(DriveControlTest, DriveLettersComeInOrderWithALast)
{
    // The machine's letters in alphabetical order, except A, which comes last; the list is
    // appended to what the caller had.
    std::vector<std::wstring> expected = {L"Z"};
    bool floppy = false;
    nlohmann::json status = machine.machine().status();
    std::vector<std::string> present;
    for (const auto& d : status["drives"])
        for (const auto& v : d["volumes"])
            if (!v["letter"].get<std::string>().empty())
                present.push_back(v["letter"]);
    std::sort(present.begin(), present.end());
    for (const auto& letter : present) {
        if (letter == "A")
            floppy = true;
        else
            expected.push_back(std::wstring(letter.begin(), letter.end()));
    }
    ASSERT_TRUE(floppy);
    expected.push_back(L"A");
    std::vector<std::wstring> letters = {L"Z"};
    listDriveLetters(letters);
    EXPECT_EQ(letters, expected);
    std::vector<std::string> narrow;
    listDriveLettersA(narrow);
    ASSERT_EQ(narrow.size(), expected.size() - 1);
    EXPECT_EQ(narrow.back(), "A");
    EXPECT_EQ(driveRootPath(L"E"), L"E:\\");
    EXPECT_EQ(volumeDevicePath(L"E"), L"\\\\.\\E:");
    EXPECT_EQ(volumeDevicePathA("E"), "\\\\.\\E:");
}

TEST_F(DriveControlTest, OnlyAFloppyLeftListsAAlone)
{
    std::string error;
    for (const char* name : {"system", "k7", "zephyr", "combo", "combo-button", "usb3", "foreign"})
        ASSERT_TRUE(nsh::simulator::unplugDrive(name, error)) << error;
    EXPECT_EQ(listDriveLetters(), std::vector<std::wstring>{L"A"});
}

TEST_F(DriveControlTest, LockDismountAndUnlockOnAFreeAndOnABusyVolume)
{
    {
        DeviceHandle volume = openVolume("usb3", 0);
        ASSERT_TRUE(volume.isValid());
        EXPECT_TRUE(lockVolume(volume));
        EXPECT_TRUE(dismountVolume(volume));
        EXPECT_TRUE(unlockVolume(volume));
        EXPECT_FALSE(unlockVolume(volume));
    }
    DeviceHandle volume = openVolume("usb3", 0);
    DeviceHandle other = openVolume("usb3", 0);
    EXPECT_FALSE(lockVolume(volume));
    // A dismount without the lock is forced: it succeeds and the other handle loses the volume.
    EXPECT_TRUE(dismountVolume(volume));
    EXPECT_FALSE(lockVolume(other));
    EXPECT_FALSE(unlockVolume(volume));
    other.close();
    EXPECT_TRUE(lockVolume(volume));
    EXPECT_TRUE(unlockVolume(volume));

    // Files in use on the drive keep its volumes from being locked.
    std::string error;
    ASSERT_TRUE(nsh::simulator::setVolumesInUse("usb3", true, error)) << error;
    EXPECT_FALSE(lockVolume(volume));
}

TEST_F(DriveControlTest, EjectStopsWhenMediaRemovalFailsAndOtherwiseTakesTheVolumes)
{
    nsh::simulator::Fault fault;
    fault.drive = "usb3";
    fault.call = "control";
    fault.code = kIoctlStorageMediaRemoval;
    fault.error = kErrorGenFailure;
    fault.times = 1;
    std::string error;
    ASSERT_TRUE(nsh::simulator::injectFault(fault, error)) << error;
    // Counting the eject requests that reach the machine: none may follow the failed removal.
    nsh::simulator::Fault count;
    count.drive = "usb3";
    count.call = "control";
    count.code = kIoctlStorageEjectMedia;
    count.error = kErrorNotReady;
    count.times = 1;
    ASSERT_TRUE(nsh::simulator::injectFault(count, error)) << error;

    nsh::test::EventRecorder events;
    DeviceHandle volume = openVolume("usb3", 1);
    EXPECT_FALSE(ejectMedia(volume));
    EXPECT_EQ(volumePathsOfDisk(7, diskNumber("usb3")).size(), 2u);
    EXPECT_FALSE(ejectMedia(volume)); // the eject fault is met now, so the first eject was never sent
    EXPECT_TRUE(ejectMedia(volume));
    EXPECT_EQ(volumePathsOfDisk(7, diskNumber("usb3")).size(), 0u);
    ASSERT_TRUE(events.waitFor(2));
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.type, kDeviceRemoveComplete);
        EXPECT_EQ(e.interfaceClass, kVolumeInterfaceClass);
    }
    auto letters = listDriveLetters();
    EXPECT_EQ(std::find(letters.begin(), letters.end(), L"H"), letters.end());
}

TEST_F(DriveControlTest, OpenDiskByNumberGivesThatDiskOrTheInvalidHandle)
{
    uint32_t number = diskNumber("usb3");
    DeviceHandle disk = openDiskByNumber(static_cast<int>(number));
    ASSERT_TRUE(disk.isValid());
    StorageDeviceNumber got = storageDeviceNumber(disk);
    EXPECT_EQ(got.deviceNumber, number);
    EXPECT_EQ(got.partitionNumber, 0u);
    EXPECT_EQ(diskLength(disk), 1000ull * 1000 * 1000 * 1000);
    // A whole disk's number carries partition 0, so no letter has it.
    EXPECT_TRUE(driveLettersOfDisk(disk).empty());
    EXPECT_FALSE(openDiskByNumber(99).isValid());

    nsh::simulator::Fault fault;
    fault.drive = "usb3";
    fault.call = "open";
    fault.error = kErrorAccessDenied;
    std::string error;
    ASSERT_TRUE(nsh::simulator::injectFault(fault, error)) << error;
    EXPECT_FALSE(openDiskByNumber(static_cast<int>(number)).isValid());
}

TEST_F(DriveControlTest, LettersLabelsAndTypesOfVolumes)
{
    DeviceHandle second = openVolume("usb3", 1);
    EXPECT_EQ(driveLettersOfDisk(second), L"I");
    EXPECT_EQ(driveLetterOfVolumeA(second), "I");
    EXPECT_EQ(volumeLabelBackupName(L"I:\\"), L"DESK2");
    EXPECT_EQ(volumeLabelBackupName(L"H:\\"), L"Desk");
    EXPECT_EQ(volumeLabelBackupName(L"Q:\\"), L"");
    EXPECT_EQ(volumeLabelBackupName(L"A:\\"), L"");
    EXPECT_TRUE(isRemovableOrFixedDrive(L"C:\\"));
    EXPECT_TRUE(isRemovableOrFixedDrive(L"A:\\"));
    EXPECT_FALSE(isRemovableOrFixedDrive(L"Q:\\"));

    std::vector<std::string> paths;
    volumePathsOfDiskA(paths, 7, diskNumber("usb3"));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].rfind("\\\\?\\STORAGE#VOLUME#", 0), 0u);
    DeviceHandle opened = openDeviceA(paths[0], kGenericRead, kFileShareRead | kFileShareWrite);
    EXPECT_EQ(storageDeviceNumberA(opened).partitionNumber, 1u);
}

TEST_F(DriveControlTest, RefreshDiskPropertiesRaisesTheEventsOfChangedVolumes)
{
    nsh::simulator::MediaDescription media;
    std::string error;
    ASSERT_TRUE(nsh::simulator::parseMedia(nlohmann::json::parse(R"({"length": "1 TB", "partitions": [
        {"fileSystem": "NTFS", "label": "Whole"}]})"),
                                           "media", media, error));
    ASSERT_TRUE(nsh::simulator::writeDriveMedia("usb3", media, error)) << error;
    nsh::test::EventRecorder events;
    DeviceHandle disk = openDiskByNumber(static_cast<int>(diskNumber("usb3")));
    EXPECT_TRUE(refreshDiskProperties(disk));
    ASSERT_TRUE(events.waitFor(3));
    auto got = events.events();
    EXPECT_EQ(got[0].type, kDeviceRemoveComplete);
    EXPECT_EQ(got[1].type, kDeviceRemoveComplete);
    EXPECT_EQ(got[2].type, kDeviceArrival);
    EXPECT_EQ(got[2].interfaceClass, kVolumeInterfaceClass);
    EXPECT_EQ(volumeLabelBackupName(L"H:\\"), L"Whole");
}

TEST_F(DriveControlTest, OfflineVolumeHasNoLabel)
{
    DeviceHandle volume = openVolume("usb3", 0);
    EXPECT_TRUE(takeVolumeOffline(volume));
    EXPECT_EQ(volumeLabelBackupName(L"H:\\"), L"");
}

// The queries that tie volumes to their disks and letters, as text, for the disk with the number.
// A user who is not an administrator gets no data access to a disk or a volume, only a handle for
// queries: every one of these must answer that user what it answers the system account.
std::string numberedText(const std::vector<NumberedPath>& list)
{
    std::string text;
    for (const auto& entry : list)
        text += std::string(entry.path.begin(), entry.path.end()) + "=" + std::to_string(entry.number.deviceType) + "/" +
                std::to_string(entry.number.deviceNumber) + "/" + std::to_string(entry.number.partitionNumber) + ";";
    return text;
}

std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

const std::vector<std::pair<const char*, std::function<std::string(uint32_t)>>>& driveQueries()
{
    static const std::vector<std::pair<const char*, std::function<std::string(uint32_t)>>> queries = {
        {"volumePathsOfDisk",
         [](uint32_t disk) {
             std::string text;
             for (const auto& path : volumePathsOfDisk(7, disk))
                 text += narrow(path) + ";";
             return text;
         }},
        {"numberedVolumePaths", [](uint32_t) { return numberedText(numberedVolumePaths()); }},
        {"driveLettersOfDisk",
         [](uint32_t disk) {
             std::string text;
             for (const auto& path : volumePathsOfDisk(7, disk))
                 text += narrow(driveLettersOfDisk(openDevice(path, kDeviceQueryAccess, kDeviceShareAll))) + ";";
             return text;
         }},
        {"numberedDriveLetters", [](uint32_t) { return numberedText(numberedDriveLetters()); }},
        {"volumePathsOfDiskA",
         [](uint32_t disk) {
             std::vector<std::string> paths;
             volumePathsOfDiskA(paths, 7, disk);
             std::string text;
             for (const auto& path : paths)
                 text += path + ";";
             return text;
         }},
        {"driveLetterOfVolumeA",
         [](uint32_t disk) {
             std::string text;
             for (const auto& path : volumePathsOfDisk(7, disk))
                 text += driveLetterOfVolumeA(openDeviceA(narrow(path), kDeviceQueryAccess, kFileShareRead | kFileShareWrite)) + ";";
             return text;
         }},
        {"the formatter's volumes of the disk",
         [](uint32_t disk) {
             std::string text;
             for (const auto& volume : machineFormatterSystem()->volumesOfDisk(static_cast<int>(disk)))
                 text += volume.letter + std::to_string(volume.partitionNumber) + ";";
             return text;
         }},
        {"the formatter's disk path",
         [](uint32_t disk) { return machineFormatterSystem()->diskPath(static_cast<int>(disk)); }},
    };
    return queries;
}

TEST(DriveQueriesTest, AUserWithoutDataAccessGetsTheSystemAccountsAnswers)
{
    nsh::test::TempRoot root;
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    // Body I runs query I for the disk number before the first blank and compares its answer with
    // the rest of the argument; 0 when they are the same.
    std::vector<nsh::test::OtherUserAgent::Body> bodies;
    for (const auto& [name, query] : driveQueries())
        bodies.push_back([name = name, query = query](const std::string& argument) {
            const size_t blank = argument.find(' ');
            const std::string answer = query(static_cast<uint32_t>(std::stoul(argument.substr(0, blank))));
            if (answer == argument.substr(blank + 1))
                return 0;
            std::fprintf(stderr, "%s as uid %u: \"%s\"\n", name, static_cast<unsigned>(::getuid()), answer.c_str());
            return 1;
        });
    // Forked before the machine starts its threads.
    nsh::test::OtherUserAgent nobody(65534, bodies);
    nsh::test::TestMachine machine;
    for (const char* drive : {"system", "usb3", "k7"}) {
        uint32_t disk = 0xFFFFFFFF;
        const nlohmann::json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == drive)
                disk = d["diskNumber"];
        for (size_t i = 0; i < driveQueries().size(); ++i) {
            SCOPED_TRACE(std::string(drive) + ": " + driveQueries()[i].first);
            const std::string expected = driveQueries()[i].second(disk);
            // Every query finds something on every one of these disks.
            EXPECT_FALSE(expected.empty() || expected.find(";;") != std::string::npos || expected == ";") << expected;
            EXPECT_EQ(nobody.run(i, std::to_string(disk) + " " + expected), 0) << "the system account's: " << expected;
        }
    }
}

} // namespace
