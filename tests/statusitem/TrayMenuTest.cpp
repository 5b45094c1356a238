// The tray menu as data, built from the device model against the scripted service with no
// display: the layouts of no drive ready, one encrypted drive with two volumes (unlocked and
// locked), a drive without lock, two ready drives as submenus and one of two ready; the records
// behind the entries.
#include "statusitem/NSHTrayMenu.h"

#include "app/support/ModelFixture.h"
#include "common/bus/MessageVocabulary.h"

#include <gtest/gtest.h>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

// Disk 2 holds a labelled and an unlabelled volume, disk 3 one labelled volume, disk 4 a volume
// path that cannot be opened, disk 5 a volume without a drive letter before a lettered one, disk 6
// only a volume without a letter.
NSHVolumeListing tableVolumes(int disk)
{
    // The first member is the volume count, the list holds path and label of the volumes to show.
    // Disk 2's unlabelled volume repeats its path as the label, which is why the menu shows "F:\"
    // there.
    switch (disk) {
    case 2:
        return {2, {{"E:\\", "Data"}, {"F:\\", "F:\\"}}};
    case 3:
        return {1, {{"G:\\", "Backup"}}};
    case 4:
        // The count stays 1 while the list is empty. The expected layout for this disk still has
        // the separator that closes a volume section, with no entry before it, so count and list
        // must not be made to agree here.
        return {1, {}};
    case 5:
        return {2, {{":\\", ":\\"}, {"H:\\", "Photos"}}};
    case 6:
        return {1, {{":\\", ":\\"}}};
    default:
        // A count of zero gives a drive no volume section at all: disk 7, used for U2, leaves only
        // the hub entry in its submenu.
        return {};
    }
}

// Disk numbers are strings because they are scripted service answers; the number chosen here
// selects the row of tableVolumes the drive gets.
ScriptedDrive k7(const std::string& id, bool locked, const std::string& disk = "2")
{
    ScriptedDrive drive = standardDrive(v::kTypeK7Enterprise, id);
    // "1" leads to the "Unlock device..." entry and "0" to "Lock device"; the volumes are listed
    // in both cases.
    drive.answers[v::kGetLockStatus] = {locked ? "1" : "0"};
    drive.answers[v::kGetDiskNumber] = {disk};
    return drive;
}

ScriptedDrive usb(const std::string& id, const std::string& disk = "3")
{
    ScriptedDrive drive = standardDrive(v::kTypeUsb3Device, id);
    drive.answers[v::kGetDiskNumber] = {disk};
    return drive;
}

// A drive that answers its name with an empty text, and with MODEL as its model.
ScriptedDrive nameless(const std::string& id, const std::string& model)
{
    ScriptedDrive drive = usb(id);
    drive.answers[v::kGetDeviceName] = {""};
    // Index 2 of the device info answer is the model, so the standard drive's answer must keep at
    // least three fields. With an empty model as well, the menu falls back to the serial number,
    // as in "SN-U1".
    drive.answers[v::kGetDeviceInfo][2] = model;
    return drive;
}

// Takes the drive by value, so it can wrap k7() or usb() inside a case's list.
ScriptedDrive named(ScriptedDrive drive, const std::string& name)
{
    drive.answers[v::kGetDeviceName] = {name};
    return drive;
}

struct MenuCase {
    const char* name;
    std::vector<ScriptedDrive> drives;
    // Drives whose lock status never comes: they never become ready.
    std::vector<std::string> notReady;
    // Lines as describe() gives them: id and label, "-" for a separator, ">" before a submenu's
    // title, and two leading spaces for what is inside a submenu.
    std::vector<std::string> expected;
};

struct TrayMenuTest : ::testing::Test, ModelFixture {
    // Scripts the drives, runs the controller until its counts match the case, then builds the
    // menu from it. Each id in notReady must belong to one of the case's drives, since the ready
    // count is a plain subtraction: two drives with one withheld wait for 1.
    NSHTrayMenu build(const MenuCase& c)
    {
        for (const auto& drive : c.drives)
            service.addDrive(drive, false);
        for (const auto& id : c.notReady)
            service.withhold(v::kGetLockStatus, id);
        // Drives and withheld answers are set before the service and controller start, so the
        // controller's first requests already meet the finished script.
        service.start();
        startController();
        size_t ready = c.drives.size() - c.notReady.size();
        // Waiting for both counts matters: the ready count alone would be met at once in
        // NoDriveReady, before K1 is even known. EXPECT is used because an ASSERT cannot return
        // from a function with a result.
        EXPECT_TRUE(pump([&] { return controller->getDeviceCount() == static_cast<int>(c.drives.size()) &&
                                      controller->getReadyDeviceCount() == static_cast<int>(ready); }));
        settle();
        return buildTrayMenu(controller.get(), tableVolumes);
    }
};

// Ids 100 and 103 are fixed; the others count up from 108. A single ready drive is laid out flat,
// its title first: title 108, lock entry 109, volumes from 110. With two or more ready drives,
// each submenu's entries are numbered before its title: K1 uses 108 to 111 and its title 112, then
// U1 uses 113 and 114 and its title 115. A change to one entry therefore shifts every later id in
// that case.
const std::vector<MenuCase> kCases = {
    {"NoDriveReady", {k7("K1", false)}, {"K1"}, {"103 Nemro Storage Hub...", "100 Exit"}},
    {"OneEncryptedDriveTwoVolumes",
     {k7("K1", false)},
     {},
     {"108 Drive K1", "109     Lock device", "-", "110     Data", "111     F:\\", "-", "103 Nemro Storage Hub...",
      "100 Exit"}},
    {"OneLockedDrive",
     {k7("K1", true)},
     {},
     {"108 Drive K1", "109     Unlock device...", "-", "110     Data", "111     F:\\", "-",
      "103 Nemro Storage Hub...", "100 Exit"}},
    {"DriveWithoutLockOneVolume",
     {usb("U1")},
     {},
     {"108 Drive U1", "109     Backup", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"LockEntryAndAVolumeThatCannotBeOpened",
     {k7("K1", false, "4")},
     {},
     {"108 Drive K1", "109     Lock device", "-", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"AVolumeWithoutALetterIsLeftOut",
     {k7("K1", false, "5")},
     {},
     {"108 Drive K1", "109     Lock device", "-", "110     Photos", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"ADiskWithOnlyALetterlessVolumeShowsNoVolumes",
     {k7("K1", false, "6"), usb("U1", "6")},
     {},
     {"110 > Drive K1", "  108 Lock device", "  -", "  109 Nemro Storage Hub...", "112 > Drive U1",
      "  111 Nemro Storage Hub...", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"TwoReadyDrivesAsSubmenus",
     {k7("K1", false), usb("U1")},
     {},
     {"112 > Drive K1", "  108 Lock device", "  -", "  109 Data", "  110 F:\\", "  -", "  111 Nemro Storage Hub...",
      "115 > Drive U1", "  113 Backup", "  -", "  114 Nemro Storage Hub...", "-", "103 Nemro Storage Hub...",
      "100 Exit"}},
    {"NamelessDriveShowsItsModel",
     {nameless("U1", "Usb3")},
     {},
     {"108 Usb3", "109     Backup", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"NamelessDrivesWithoutModelShowTheirSerialNumbersAsSubmenus",
     {nameless("U1", ""), nameless("U2", "")},
     {},
     {"110 > SN-U1", "  108 Backup", "  -", "  109 Nemro Storage Hub...", "113 > SN-U2", "  111 Backup", "  -",
      "  112 Nemro Storage Hub...", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"TwoDrivesOfOneNameCarryTheirSerialNumbers",
     {named(k7("K1", false), "Studio"), named(usb("U1"), "Studio"), named(usb("U2", "7"), "Other")},
     {},
     {"112 > Studio (SN-K1)", "  108 Lock device", "  -", "  109 Data", "  110 F:\\", "  -",
      "  111 Nemro Storage Hub...", "115 > Studio (SN-U1)", "  113 Backup", "  -", "  114 Nemro Storage Hub...",
      "117 > Other", "  116 Nemro Storage Hub...", "-", "103 Nemro Storage Hub...", "100 Exit"}},
    {"OneOfTwoReady",
     {k7("K1", false), usb("U1")},
     {"K1"},
     {"108 Drive U1", "109     Backup", "-", "103 Nemro Storage Hub...", "100 Exit"}},
};

// Adds the case parameter to the fixture, so that the TEST_F tests below can use the same build()
// without one.
class TrayMenuLayouts : public TrayMenuTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenuLayouts, EntriesAndIdsFollowTheDrives)
{
    NSHTrayMenu menu = build(GetParam());
    EXPECT_EQ(menu.describe(), GetParam().expected);
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, TrayMenuLayouts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayMenuTest, EveryDeviceEntryCarriesItsRecordAndTheFixedEntriesNone)
{
    // Same drives as TwoReadyDrivesAsSubmenus, so its ids apply; name and expected lines are
    // unused here.
    NSHTrayMenu menu = build({"", {k7("K1", false), usb("U1")}, {}, {}});
    ASSERT_NE(menu.findRecord(108), nullptr);
    EXPECT_EQ(*menu.findRecord(108), NSHStructDevice("K1", "", kTrayOpenLockWindow));
    // The record carries the volume's path, not the label "Data" that the entry shows.
    EXPECT_EQ(*menu.findRecord(109), NSHStructDevice("K1", "E:\\", kTrayOpenVolume));
    EXPECT_EQ(*menu.findRecord(110), NSHStructDevice("K1", "F:\\", kTrayOpenVolume));
    // This hub entry has the same text as the fixed 103, but its record ties it to K1.
    EXPECT_EQ(*menu.findRecord(111), NSHStructDevice("K1", "", kTrayShowDevice));
    EXPECT_EQ(*menu.findRecord(113), NSHStructDevice("U1", "G:\\", kTrayOpenVolume));
    EXPECT_EQ(*menu.findRecord(114), NSHStructDevice("U1", "", kTrayShowDevice));
    // Submenu titles, the fixed entries and ids past the end carry none.
    for (int id : {112, 115, 103, 100, 116})
        EXPECT_EQ(menu.findRecord(id), nullptr) << id;
}

TEST_F(TrayMenuTest, AnEncryptedDriveWithoutUsersHasNoLockEntry)
{
    ScriptedDrive drive = k7("K1", false);
    // Both the drive's user list and its scripted answer are emptied, so the two agree that there
    // are no users.
    drive.users.clear();
    drive.answers[v::kGetUsers] = {};
    NSHTrayMenu menu = build({"", {drive}, {}, {}});
    // The lock entry goes together with its separator, and the volumes move up: "Data" is 109
    // here, against 110 when the drive has users.
    EXPECT_EQ(menu.describe(), (std::vector<std::string>{"108 Drive K1", "109     Data", "110     F:\\", "-",
                                                         "103 Nemro Storage Hub...", "100 Exit"}));
}

} // namespace
