// Enumeration and identification on the default machine: paths, numbers, vendor and product
// identifiers, serials and filter-driver paths of every kind of disk, and the text helpers.
#include "common/device/DeviceEnumeration.h"
#include "platform/device/DeviceClasses.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace {

// Each char is copied into one wchar_t with no decoding, which is right only for ASCII text such
// as the device paths compared here.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The text is taken by value, so the caller's path keeps its case and can be compared with the
// result.
std::wstring upper(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

class DeviceEnumerationTest : public ::testing::Test {
protected:
    // Asks the machine for a fresh status on each call, so values read after an unplug or plug are
    // current. An unknown name gives a null value, and converting a null field to a string or
    // number throws, so a mistyped name fails the test instead of comparing empty text.
    nlohmann::json drive(const std::string& name)
    {
        nlohmann::json status = machine.machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                return d;
        return nlohmann::json();
    }

    // How many present drives match: the expected counts come from the machine, not from
    // its file's layout.
    template <typename Match>
    size_t countDrives(Match match)
    {
        nlohmann::json status = machine.machine().status();
        size_t count = 0;
        // The conditional binds more loosely than &&, so 1 is added only when both tests hold.
        // match runs only on plugged drives.
        for (const auto& d : status["drives"])
            count += d["plugged"] == true && match(d) ? 1 : 0;
        return count;
    }

    // Members are built in this order and destroyed in reverse, so root exists for the whole life
    // of machine. Keep it first.
    nsh::test::TempRoot root;
    nsh::test::TestMachine machine;
};

const std::wstring kDisk = nsh::device::kDiskInterfaceClass;

TEST_F(DeviceEnumerationTest, EveryKindOfDiskIsIdentifiedByItsPathAndParent)
{
    // path and serialPrefix are compared as beginnings only, which lets a case leave out the tail.
    // 0xFFFFFFFF is the value for an identifier that could not be read.
    struct Case {
        const char* drive;
        std::wstring path;
        uint32_t product;
        uint32_t vendor;
        std::wstring serialPrefix;
    };
    // The two identifiers fail independently: "foreign" still gives vendor 0x1234 although its
    // product text does not parse as a number.
    const Case cases[] = {
        {"usb3", L"\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_DESK_USB3&REV_0100#NM1040000001&0#" + kDisk, 0x1040, 0x3A5C, L"NM1040000001"},
        {"zephyr", L"\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_ZEPHYR_MELD&REV_0100#0123456789AB&0#" + kDisk, 0x1029, 0x3A5C,
         L"0123456789AB"},
        {"combo-button", L"\\\\?\\USBSTOR#DISK&VEN_NEMRO&PROD_TETRA_V3&REV_0100#NM104C000001&0#" + kDisk, 0x104C, 0x3A5C,
         L"NM104C000001"},
        // A composite device: the disk's parent is interface 0, whose product text goes on.
        {"foreign", L"\\\\?\\USBSTOR#DISK&VEN_GENERIC&PROD_FLASH_DISK&REV_0100#FOREIGN0001&0#" + kDisk, 0xFFFFFFFF, 0x1234, L"7&"},
        // FireWire and eSATA parents carry no USB vendor.
        {"combo", L"\\\\?\\SBP2#NEMRO&TOUGH_FW_USB3&LUN0#0030E0F4E0A01234#" + kDisk, 0xFFFFFFFF, 0xFFFFFFFF, L"0030E0F4E0A01234"},
        {"k7", L"\\\\?\\SCSI#DISK&VEN_NEMRO&PROD_K7_ENTERPRISE#4&", 0xFFFFFFFF, 0xFFFFFFFF, L"4&"},
    };
    std::vector<std::wstring> disks;
    // Empty search texts filter nothing out, so disks without a USB vendor are listed too.
    diskPathsByVidPid(disks, L"", L"");
    // Floppy drives are left out of the expected count because the disk search does not return
    // them.
    ASSERT_EQ(disks.size(), countDrives([](const nlohmann::json& d) { return d["bus"] != "floppy"; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        std::wstring path = wide(drive(c.drive)["diskPath"]);
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test. For k7 it stops after "4&" and leaves the rest of the path unchecked.
        EXPECT_EQ(path.rfind(c.path, 0), 0u) << std::string(path.begin(), path.end());
        EXPECT_NE(std::find(disks.begin(), disks.end(), path), disks.end());

        StorageDeviceNumber number = storageDeviceNumberOfPath(path);
        EXPECT_EQ(number.deviceType, 7u);
        EXPECT_EQ(number.deviceNumber, drive(c.drive)["diskNumber"].get<uint32_t>());
        // Partition 0 means the path opened the whole disk; the volumes of a disk report 1 and up.
        EXPECT_EQ(number.partitionNumber, 0u);
        // The service rebuilds and upper-cases paths; the device opens all the same.
        EXPECT_TRUE(storageDeviceNumberOfPath(upper(path)).equals(number));

        // No case expects 0, so a match proves that both outputs were written, even where the
        // result is 0xFFFFFFFF.
        uint32_t product = 0, vendor = 0;
        vidPidOfDisk(path, product, vendor);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(vendor, c.vendor);
        std::wstring serial = usbSerialOfDisk(std::string(path.begin(), path.end()));
        EXPECT_EQ(serial.rfind(c.serialPrefix, 0), 0u) << std::string(serial.begin(), serial.end());

        // The service's upper-cased path finds the same parent and the same filter-driver path.
        vidPidOfDisk(upper(path), product, vendor);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(vendor, c.vendor);
        std::wstring filter, name, upperFilter, upperName;
        filterDriverPathForDisk(path, filter, name);
        filterDriverPathForDisk(upper(path), upperFilter, upperName);
        // Without this check, the two comparisons below would also pass if neither call had
        // written anything.
        EXPECT_FALSE(filter.empty());
        EXPECT_EQ(upperFilter, filter);
        EXPECT_EQ(upperName, name);
    }
}

TEST_F(DeviceEnumerationTest, VendorAndProductSearchesAreCaseSensitiveSubstrings)
{
    // Drives with no vendorId fall back to empty text and are not counted.
    EXPECT_EQ(diskPathsByVidPid(L"3A5C", L"").size(),
              countDrives([](const nlohmann::json& d) { return d.value("vendorId", "") == "3A5C"; }));
    // Keeps the comparison above from passing as 0 against 0.
    EXPECT_GE(diskPathsByVidPid(L"3A5C", L"").size(), 2u);
    EXPECT_EQ(diskPathsByVidPid(L"3a5c", L"").size(), 0u);
    auto usb3 = diskPathsByVidPid(L"3A5C", L"1040");
    ASSERT_EQ(usb3.size(), 1u);
    EXPECT_EQ(usb3[0], wide(drive("usb3")["diskPath"]));
    std::vector<std::wstring> hid;
    hidPathsByVidPid(hid, L"", L"");
    EXPECT_EQ(hid.size(), 1u);
    // hid still holds the previous result, so a size of 1 shows that the search replaces the
    // contents instead of appending.
    hidPathsByVidPid(hid, L"1234", L"5678");
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(hid[0].rfind(L"\\\\?\\HID#VID_1234&PID_5678&MI_01#", 0), 0u);
    // A HID device has no storage number, so it belongs to no disk.
    hidPathsByDeviceNumber(hid, 7, 6);
    EXPECT_TRUE(hid.empty());
}

TEST_F(DeviceEnumerationTest, VolumesOfADiskWhateverTheirPartitionNumbers)
{
    uint32_t number = drive("usb3")["diskNumber"];
    std::vector<std::wstring> volumes;
    // Volumes are matched by device type and disk number, and come back here in partition order.
    // The last two checks change one of these at a time, and either mismatch gives an empty list.
    volumePathsOfDisk(volumes, 7, number);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(storageDeviceNumberOfPath(volumes[0]).partitionNumber, 1u);
    EXPECT_EQ(storageDeviceNumberOfPath(volumes[1]).partitionNumber, 2u);
    EXPECT_EQ(volumePathsOfDisk(7, 99).size(), 0u);
    EXPECT_EQ(volumePathsOfDisk(8, number).size(), 0u);
}

TEST_F(DeviceEnumerationTest, FilterDriverPathIsMadeOfThePhysicalDeviceObjectName)
{
    std::wstring path = wide(drive("k7")["diskPath"]);
    // The marker text shows whether a call wrote its outputs.
    std::wstring filter = L"untouched", name = L"untouched";
    filterDriverPathForDisk(path, filter, name);
    EXPECT_EQ(filter, L"\\\\.\\TELMUDRV" + wide(drive("k7")["pdoName"]));
    // The line above would also hold for an empty device object name. This one requires the full
    // length: 12 characters of prefix plus 16 of name, 28 in all.
    EXPECT_EQ(filter.size(), std::wstring(L"\\\\.\\TELMUDRV\\Device\\0000002c").size());
    EXPECT_EQ(name, L"Nemro k7 Enterprise SCSI Disk Device");

    filter = L"untouched";
    name = L"untouched";
    // A failed lookup leaves both outputs as they were, so a caller that reuses its variables must
    // reset them first, as done here.
    filterDriverPathForDisk(L"\\\\?\\NO#SUCH#DISK", filter, name);
    EXPECT_EQ(filter, L"untouched");
    EXPECT_EQ(name, L"untouched");

    // A pulled drive has no filter-driver path and no parent; plugged again, it has both.
    std::string error;
    // Kept to compare after the drive returns; it must not be empty, or that comparison would
    // prove little.
    std::wstring parent = parentDiskPath(path);
    ASSERT_FALSE(parent.empty());
    ASSERT_TRUE(machine.machine().unplug("k7", error)) << error;
    filterDriverPathForDisk(path, filter, name);
    EXPECT_EQ(filter, L"untouched");
    EXPECT_TRUE(parentDiskPath(path).empty());
    ASSERT_TRUE(machine.machine().plug("k7", error)) << error;
    filterDriverPathForDisk(path, filter, name);
    // The object name is read again after plugging, so the check does not depend on it staying the
    // same.
    EXPECT_EQ(filter, L"\\\\.\\TELMUDRV" + wide(drive("k7")["pdoName"]));
    EXPECT_EQ(parentDiskPath(path), parent);
}

TEST_F(DeviceEnumerationTest, APathThatCannotBeOpenedHasNoNumberParentOrIdentifiers)
{
    const std::wstring missing = L"\\\\?\\USBSTOR#DISK&VEN_NONE#X&0#" + kDisk;
    EXPECT_FALSE(storageDeviceNumberOfPath(missing).isValid());
    EXPECT_TRUE(parentDiskPath(missing).empty());
    uint32_t product = 0, vendor = 0;
    // Unlike the filter-driver lookup, this one overwrites its outputs on failure, turning both
    // zeros into 0xFFFFFFFF.
    vidPidOfDisk(missing, product, vendor);
    EXPECT_EQ(product, 0xFFFFFFFFu);
    EXPECT_EQ(vendor, 0xFFFFFFFFu);
    EXPECT_TRUE(usbSerialOfDisk("\\\\?\\USBSTOR#NOTHING").empty());
    EXPECT_FALSE(openDevice(missing, kDeviceMaximumAllowed, kDeviceShareAll).isValid());
}

TEST_F(DeviceEnumerationTest, InterfaceWalkEndsWithTheEndMarker)
{
    DeviceInfoSet set = DeviceInfoSet::presentInterfaces(kDisk);
    ASSERT_TRUE(set.isValid());
    uint32_t count = 0;
    // The loop has no other bound, so it relies on the first index past the end giving kNoDevInst.
    // With 7 disks, indexes 0 to 6 are valid and 7 stops it.
    while (interfaceDevInst(set, count, kDisk) != kNoDevInst)
        ++count;
    EXPECT_EQ(count, 7u);
    DevInst first = interfaceDevInst(set, 0, kDisk);
    EXPECT_EQ(interfacePathOfDevInst(first, kDisk), wide(drive("system")["diskPath"]));
    DevInst controller = parentDevInst(first);
    ASSERT_NE(controller, kNoDevInst);
    // The chain ends one step above the disk, so a climb through parents stops at the same marker
    // as the walk.
    EXPECT_EQ(parentDevInst(controller), kNoDevInst);
    EXPECT_EQ(lastInstanceIdSegment(controller), L"3&11583659&0&FA");
    // The marker is accepted as input and gives an empty path.
    EXPECT_TRUE(interfacePathOfDevInst(kNoDevInst, kDisk).empty());
}

TEST(DeviceTextTest, TextBetweenAndHexNumbers)
{
    // The result lies between the start text and the next end text. If either is missing it is
    // empty, never the remainder: "a[b" has no "]" and gives nothing.
    EXPECT_EQ(textBetween(L"USB#VID_3A5C&PID_1040#SER", L"VID_", L"&"), L"3A5C");
    EXPECT_EQ(textBetween(L"abc", L"x", L"c"), L"");
    EXPECT_EQ(textBetween(L"a[b", L"[", L"]"), L"");
    struct Case {
        const wchar_t* text;
        uint32_t value;
    };
    // The whole text must be a number that fits 32 bits: "12G" fails on its last letter and
    // "100000000" needs 33 bits. A leading space and a 0x prefix are accepted, a minus sign is
    // not. "FFFFFFFF" gives the same value as a failure, so callers cannot tell them apart.
    const Case cases[] = {
        {L"1040", 0x1040}, {L"3a5c", 0x3A5C}, {L"0x104B", 0x104B}, {L"", 0xFFFFFFFF},
        {L"104C&MI_00", 0xFFFFFFFF}, {L"12G", 0xFFFFFFFF}, {L"FFFFFFFF", 0xFFFFFFFF}, {L"100000000", 0xFFFFFFFF},
        {L" 7", 7}, {L"-1", 0xFFFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseHexNumber(c.text), c.value) << std::wstring(c.text).size();
    uint32_t product = 0, vendor = 0;
    parseVidPid(L"\\\\?\\USB#VID_3A5C&PID_1040#0123#{GUID}", product, vendor);
    EXPECT_EQ(product, 0x1040u);
    EXPECT_EQ(vendor, 0x3A5Cu);
    // product still holds 0x1040 from the call before, so this shows that a missing PID_ resets it
    // while the vendor is still read.
    parseVidPid(L"\\\\?\\USB#VID_3A5C&REV_1#X", product, vendor);
    EXPECT_EQ(product, 0xFFFFFFFFu);
    EXPECT_EQ(vendor, 0x3A5Cu);
}

TEST(StorageDeviceNumberTest, EqualityNeedsAValidLeftHandSide)
{
    StorageDeviceNumber a{7, 1, 0};
    StorageDeviceNumber b{7, 1, 0};
    // Differs from a in the third value only, so a disk and one of its partitions do not count as
    // equal.
    StorageDeviceNumber c{7, 1, 2};
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
    // Two failed lookups must not look like the same device, so an invalid number does not even
    // equal itself.
    EXPECT_FALSE(StorageDeviceNumber::invalid().equals(StorageDeviceNumber::invalid()));
    // A second value of 0xFFFFFFFF is enough to make the number invalid, whatever the other two
    // hold.
    EXPECT_FALSE((StorageDeviceNumber{7, 0xFFFFFFFF, 1}).isValid());
}

} // namespace
