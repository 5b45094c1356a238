// The bridge library's loader and the one reader of its lists: the stand-in library loaded from
// its fixed path and used against the default machine's zephyr drive, the refusals of an absent
// or untrusted file, a library that lacks a later group, and lists that overrun their room.
#include "service/MachineDevices.h"
#include "service/comms/AtacbCommand.h"
#include "service/comms/JMicronLibrary.h"
#include "service/usb/MachineDrives.h"
#include "simulator/TestMachine.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The library named kFileName is taken from the bin folder beside the tests' folder, and each
// other name from the tests' folder itself: with the tests in out/tests, the first comes from
// out/bin.
fs::path builtLibrary(const std::string& name)
{
    fs::path tests = nsh::test::binaryFolder();
    return name == JMicronLibrary::kFileName ? tests.parent_path() / "bin" / name : tests / name;
}

// Loads PATH into a fresh table and keeps what the loader printed.
struct Loaded {
    explicit Loaded(const fs::path& path)
    {
        // The capture has to start before load() and end right after it, so printed holds the
        // loader's own output and nothing a test prints later.
        testing::internal::CaptureStdout();
        module = library.load(path);
        printed = testing::internal::GetCapturedStdout();
    }
    JMicronLibrary library;
    // Null does not mean an empty table: when just a later group is missing, load() returns null
    // but the slots found before it stay filled.
    void* module = nullptr;
    std::string printed;
};

using usbtest::diskPathOf;

// Takes a new status on each call, so it shows the drive as it is now. An unknown drive name gives
// a null value, not an exception.
nlohmann::json firmwareOf(nsh::simulator::Machine& machine, const std::string& name)
{
    return usbtest::driveStatus(machine, name)["firmwareState"];
}

class JMicronLibraryTest : public ::testing::Test {
protected:
    nsh::test::TempRoot root;
};

TEST_F(JMicronLibraryTest, StandInListsTheZephyrBridgeAndRunsItsButtonBlock)
{
    auto machine = std::make_unique<nsh::test::TestMachine>();
    Loaded loaded(builtLibrary(JMicronLibrary::kFileName));
    ASSERT_NE(loaded.module, nullptr);
    EXPECT_EQ(loaded.printed, "");
    for (const auto& group : JMicronLibrary::groups())
        for (const auto& name : group.names)
            EXPECT_NE(loaded.library.slot(name), nullptr) << name;

    std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(loaded.library);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    const BridgeEntry& zephyr = entries->front();
    EXPECT_EQ(zephyr.text, "usb\\vid_3a5c&pid_1029\\0123456789ab");
    // The ids are cut out of the text after vid_ and pid_, and the serial is upper-cased:
    // ...0123456789ab in the list becomes 0123456789AB.
    std::optional<BridgeIds> ids = parseBridgeIds(zephyr.text);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->product, "1029");
    EXPECT_EQ(ids->vendor, "3a5c");
    EXPECT_EQ(ids->serial, "0123456789AB");
    // The calls below address the bridge by this letter. An entry may carry 0 for "no letter", and
    // then they would have no drive to reach.
    ASSERT_NE(zephyr.driveLetter, 0);

    // The button block: bytes 0-3 the value 1, 4-7 the value 2, byte 19 FFh.
    unsigned char block[24] = {1, 0, 0, 0, 2, 0, 0, 0};
    block[19] = 0xFF;
    unsigned char answer[2] = {};
    ASSERT_NE(loaded.library.atacbExecute()(zephyr.driveLetter, block, answer, 2, 0), 0);
    // Only the low three bits are compared: 6 (110b) with the button up and 7 (111b) while it is
    // held, so bit 0 carries the press.
    EXPECT_EQ(answer[0] & 7, 6);
    std::string error;
    ASSERT_TRUE(machine->machine().press("zephyr", 2.0, error)) << error;
    ASSERT_NE(loaded.library.atacbExecute()(zephyr.driveLetter, block, answer, 2, 0), 0);
    EXPECT_EQ(answer[0] & 7, 7);
    EXPECT_EQ(firmwareOf(machine->machine(), "zephyr")["button"], "held");
    // The machine counts the button reads the drive answered (looking at its status is none).
    EXPECT_EQ(usbtest::driveStatus(machine->machine(), "zephyr")["button"]["reads"], 2);
    // A letter without a bridge, and a block of another operation, fail.
    EXPECT_EQ(loaded.library.atacbExecute()('C', block, answer, 2, 0), 0);
    // The letter is still the valid one, so this failure comes from the changed first byte alone.
    block[0] = 9;
    EXPECT_EQ(loaded.library.atacbExecute()(zephyr.driveLetter, block, answer, 2, 0), 0);
}

// The lists come from the last walk while the disks and letters stand; a drive pulled or plugged
// is seen by the next list.
TEST_F(JMicronLibraryTest, ListsFollowTheZephyrDriveOutAndBackIn)
{
    auto machine = std::make_unique<nsh::test::TestMachine>();
    Loaded loaded(builtLibrary(JMicronLibrary::kFileName));
    ASSERT_NE(loaded.module, nullptr);
    // Reads both lists anew on each call. A failed read and an empty list both come out as an
    // empty vector, and " lettered" marks an entry whose drive letter is not 0.
    auto serials = [&] {
        std::vector<std::string> found;
        std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(loaded.library);
        for (const BridgeEntry& entry : entries.value_or(std::vector<BridgeEntry>{}))
            found.push_back(entry.text + (entry.driveLetter != 0 ? " lettered" : ""));
        return found;
    };
    const std::vector<std::string> zephyr{"usb\\vid_3a5c&pid_1029\\0123456789ab lettered"};
    EXPECT_EQ(serials(), zephyr);
    EXPECT_EQ(serials(), zephyr);
    std::string error;
    ASSERT_TRUE(machine->machine().unplug("zephyr", error)) << error;
    EXPECT_EQ(serials(), std::vector<std::string>{});
    // The drive must come back with its letter as well as its text, since the expected string ends
    // in " lettered".
    ASSERT_TRUE(machine->machine().plug("zephyr", error)) << error;
    EXPECT_EQ(serials(), zephyr);
}

TEST_F(JMicronLibraryTest, AtacbRoundTripsReachTheZephyrDriveAndItsStateLasts)
{
    auto machine = std::make_unique<nsh::test::TestMachine>();
    std::string path = diskPathOf(machine->machine(), "zephyr");
    MachineDeviceOpener opener;
    {
        std::unique_ptr<OpenedDevice> disk = opener.openDevice(path);
        ASSERT_TRUE(disk);
        uint8_t identify[512] = {};
        // The first byte is the feature, the second the count and the last the ATA command;
        // commands that move no data pass a null buffer.
        ASSERT_TRUE(sendAtacbCommand(*disk, {0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, identify));
        // Word 86 of the identify data starts at byte 172, low byte first; bit 3 tells whether
        // power management (APM) is enabled. It is set here and must be clear after kDisableApm.
        EXPECT_EQ(identify[86 * 2] & 8, 8);
        EXPECT_TRUE(sendAtacbCommand(*disk, {ata::kDisableApm, 0, 0, 0, 0, 0, ata::kSetFeatures}, nullptr));
        EXPECT_TRUE(sendAtacbCommand(*disk, {0, 241, 0, 0, 0, 0, ata::kStandby}, nullptr));
        ASSERT_TRUE(sendAtacbCommand(*disk, {0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, identify));
        EXPECT_EQ(identify[86 * 2] & 8, 0);
        // The command is the one accepted above with another feature value, so false here is the
        // drive's refusal of that feature.
        EXPECT_FALSE(sendAtacbCommand(*disk, {0x42, 0, 0, 0, 0, 0, ata::kSetFeatures}, nullptr));
    }
    // A plain disk's bridge does not take ATACB blocks.
    std::unique_ptr<OpenedDevice> foreign = opener.openDevice(diskPathOf(machine->machine(), "foreign"));
    ASSERT_TRUE(foreign);
    uint8_t data[512] = {};
    EXPECT_FALSE(sendAtacbCommand(*foreign, {0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, data));
    foreign.reset();

    // The old machine must be gone before the new one is built. Assignment alone would construct
    // the second while the first still stood, and the state would not be shown to outlast a
    // machine.
    machine.reset();
    machine = std::make_unique<nsh::test::TestMachine>();
    nlohmann::json state = firmwareOf(machine->machine(), "zephyr");
    // Both values were set through the first machine: eco by kDisableApm, the timer by the count
    // 241 sent with kStandby.
    EXPECT_EQ(state["eco"], "off");
    EXPECT_EQ(state["standbyTimer"], 241);
}

TEST_F(JMicronLibraryTest, AnAbsentLibraryPrintsOneLineAndLeavesEverySlotEmpty)
{
    Loaded loaded(root.path() / "nowhere" / JMicronLibrary::kFileName);
    EXPECT_EQ(loaded.module, nullptr);
    EXPECT_EQ(loaded.printed, "DLL file loading fail!\n");
    // An empty slot comes back as a null function pointer, so callers have to test it before
    // calling. readBridgeEntries then gives no value, as distinct from an empty list.
    EXPECT_EQ(loaded.library.getDriveList(), nullptr);
    EXPECT_FALSE(readBridgeEntries(loaded.library));
}

TEST_F(JMicronLibraryTest, ALibraryWithoutALaterGroupStillServesTheFirst)
{
    auto machine = std::make_unique<nsh::test::TestMachine>();
    Loaded loaded(builtLibrary("libJMUsbDllWithoutStandbyTimerEx.so"));
    EXPECT_EQ(loaded.module, nullptr);
    EXPECT_EQ(loaded.printed, "JM335 Ver. C HDD Standby Timer DLL APIs function pointers get fail!\n");
    // The refusal of the group leaves this slot filled; just the name the library does not export
    // stays empty.
    EXPECT_NE(loaded.library.slot("JM335HDDStandbyTimer"), nullptr);
    EXPECT_EQ(loaded.library.slot("JM335HDDStandbyTimerEx"), nullptr);
    std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(loaded.library);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
}

TEST_F(JMicronLibraryTest, AFileOthersCouldHaveChangedIsNotLoaded)
{
    // Owner and mode are changed below, so the test works on a copy and leaves the built library
    // as it is.
    fs::path copy = root.path() / JMicronLibrary::kFileName;
    fs::copy_file(builtLibrary(JMicronLibrary::kFileName), copy);
    fs::path link = root.path() / "link.so";
    fs::create_symlink(copy, link);
    // Each case departs from an accepted file in one point. 0757 adds the others' write bit to
    // 0755 and 0775 the group's; the last two keep a good owner and mode, so the path itself is
    // what is refused.
    struct Case {
        const char* what;
        fs::path path;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"writable by others", copy, 0757, 0},
        {"writable by the group", copy, 0775, 0},
        {"owned by another user", copy, 0755, 65534},
        {"a link", link, 0755, 0},
        {"a relative path", fs::path("libJMUsbDll.so"), 0755, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Owner and mode are set afresh in each round, so no case inherits the one before. Giving
        // the file to another user needs root rights.
        ASSERT_EQ(::chown(copy.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
        Loaded loaded(c.path);
        EXPECT_EQ(loaded.module, nullptr);
        EXPECT_EQ(loaded.printed, "DLL file loading fail!\n");
        EXPECT_EQ(loaded.library.getUsbIdList(), nullptr);
    }
    // With owner and mode put back, the same copy loads, which shows that the refusals came from
    // the cases and not from the copy or its folder.
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    EXPECT_NE(Loaded(copy).module, nullptr);
}

TEST_F(JMicronLibraryTest, ListsThatOverrunTheirRoomAreReadWithinIt)
{
    Loaded loaded(builtLibrary("libOverlongBridgeLibrary.so"));
    // This library lacks the standby timer group too, yet one line is printed: the loader reports
    // the first missing group only.
    EXPECT_EQ(loaded.printed, "JM33x  DLL APIs Safe Remove function pointers get fail!\n");
    std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(loaded.library);
    ASSERT_TRUE(entries);
    // The claimed 1000 entries are cut to the 256 the reader has room for.
    ASSERT_EQ(entries->size(), 256u);
    // Without a zero byte the text ends at the entry's 64 bytes. Letters reach entries 0 to 26;
    // from 27 on the letter is 0.
    for (size_t i = 0; i < entries->size(); ++i) {
        EXPECT_EQ((*entries)[i].text.size(), 64u);
        EXPECT_EQ((*entries)[i].driveLetter, i < 27 ? 'E' : 0);
    }
    // The text is 34 meaningful characters followed by 30 x, and the serial must stop after its 12
    // characters.
    std::optional<BridgeIds> ids = parseBridgeIds(entries->back().text);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->serial, "0123456789AB");
    EXPECT_FALSE(parseBridgeIds("vid_3a5c only"));
    // A short product is kept as it stands and a missing serial becomes empty, while a text
    // without pid_ gives no ids at all.
    EXPECT_EQ(parseBridgeIds("vid_3a5c&pid_10")->product, "10");
    EXPECT_EQ(parseBridgeIds("vid_3a5c&pid_10")->serial, "");
}

} // namespace
