// The partitioning and format tools against an in-memory machine: the formatter's scripts give
// the layouts the system's tool would make (MBR, GPT on a 3 TiB disk, two partitions), every bad
// line ends the script before it changes anything, and the format tool's switches.
#include "platform/shell/tools/DiskpartScript.h"
#include "platform/shell/tools/FormatCommand.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace nsh::tools;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kTiB = 1ull << 40;

// Keeps what the tools decide, refusing only what the machine itself would refuse.
class FakeAdministrator : public DiskAdministrator {
public:
    FakeAdministrator()
    {
        // The fourth field is true for disk 0 alone, and the failure test expects a script that
        // selects this disk to end with a service error. Its one partition starts at 1 MiB and
        // fills the rest of the 500 GiB.
        disks[0] = DiskLayout{0, 500 * kGiB, "MBR", true, {{1, kMiB, 500 * kGiB - kMiB, "primary", "NTFS", "System", "C"}}};
        // The partition at E: gives the scripts something to clean, and gives the format tool a
        // volume whose label, Old, shows afterwards whether it was touched.
        disks[2] = DiskLayout{2, 1000 * kGiB, "MBR", false, {{1, kMiB, 900 * kGiB, "primary", "NTFS", "Old", "E"}}};
        // An empty disk larger than 2 TiB tells the two styles apart: an MBR layout has to stop at
        // 2 TiB, a GPT one goes on beyond it.
        disks[3] = DiskLayout{3, 3 * kTiB, "MBR", false, {}};
    }

    bool rescan(std::string&) override
    {
        ++rescans;
        return true;
    }
    bool layout(uint32_t disk, DiskLayout& layout, std::string& error) override
    {
        // find() keeps a question about an absent disk from adding one. The methods below that
        // take a disk number use operator[], which would create an empty disk for an unknown
        // number, so they count on the number having been checked already.
        auto found = disks.find(disk);
        if (found == disks.end()) {
            error = "no disk";
            return false;
        }
        layout = found->second;
        return true;
    }
    bool clean(uint32_t disk, std::string&) override
    {
        // Only the partitions go; the style stays. Disk 3 is therefore still MBR when a script
        // cleans it and creates a partition without converting it first.
        disks[disk].partitions.clear();
        ++changes;
        return true;
    }
    bool convert(uint32_t disk, const std::string& style, std::string&) override
    {
        // Nothing here asks whether the disk is empty. The failure test wants "convert GPT" on the
        // partitioned disk 2 refused with no change counted, so the session must refuse it before
        // this call.
        disks[disk].style = style;
        ++changes;
        return true;
    }
    bool createPartition(uint32_t disk, const std::string& kind, uint64_t offset, uint64_t length, uint32_t& number,
                         std::string&) override
    {
        auto& d = disks[disk];
        // Numbers start at 1 and follow the order of creation, and partitions are only ever
        // removed all together, so partition n stays at index n - 1. formatPartition and assign
        // rely on that.
        number = static_cast<uint32_t>(d.partitions.size() + 1);
        d.partitions.push_back({number, offset, length, kind, "", "", ""});
        ++changes;
        return true;
    }
    bool formatPartition(uint32_t disk, uint32_t partition, const std::string& fileSystem, const std::string& label,
                         std::string&) override
    {
        // at() throws for a number without a partition. That includes 0, since 0 - 1 wraps to
        // 4294967295 in 32 bits.
        auto& p = disks[disk].partitions.at(partition - 1);
        p.fileSystem = fileSystem;
        p.label = label;
        ++changes;
        return true;
    }
    bool assign(uint32_t disk, uint32_t partition, const std::string& wanted, std::string& letter, std::string&) override
    {
        // Without a wanted letter the counter supplies one: F on the first call, G on the second.
        // A wanted letter is stored as given, without a check against letters in use, so turning
        // "q" into the expected "Q" is the session's work.
        letter = wanted.empty() ? std::string(1, nextLetter++) : wanted;
        disks[disk].partitions.at(partition - 1).letter = letter;
        ++changes;
        return true;
    }
    bool formatVolume(const std::string& letter, const std::string& fileSystem, const std::string& label,
                      std::string& error) override
    {
        // The letter is looked up across every disk and compared exactly, so the tool has to pass
        // "E" even when its argument was "e:". The first match is formatted and ends the search.
        for (auto& [number, d] : disks)
            for (auto& p : d.partitions)
                if (p.letter == letter) {
                    p.fileSystem = fileSystem;
                    p.label = label;
                    ++changes;
                    return true;
                }
        // Reached only when no partition carries the letter, with the change count untouched. This
        // is the path behind the Z: case, which must end in kFatal.
        error = "There is no volume at " + letter + ":.";
        return false;
    }

    std::map<uint32_t, DiskLayout> disks;
    int rescans = 0;
    // Goes up once for each call that altered a disk, so a test can tell how far a script got: a
    // clean and one created partition make 2. Rescans and layout queries don't count.
    int changes = 0;
    // C and E belong to the partitions made in the constructor, so F collides with neither.
    char nextLetter = 'F';
};

TEST(DiskpartTest, TheFormattersScriptsMakeTheLayoutsOfTheSystemsTool)
{
    struct Case {
        const char* what;
        uint32_t disk;
        const char* script;
        const char* style;
        std::vector<PartitionLayout> partitions;
    };
    // Lengths follow from a start at 1 MiB. With MBR the partition runs to the end of the disk or
    // to 2 TiB, whichever comes first. With GPT the msr partition ends at 1 + 128 = 129 MiB, where
    // the primary begins, and the disk's last MiB stays free. Sizes in scripts are in MiB: 512000
    // / 1024 = 500 GiB, so the second partition of the last case starts at 500 GiB + 1 MiB. A
    // format or assign acts on the partition created just before it.
    const Case cases[] = {
        {"MBR, one partition", 2,
         "rescan\nselect disk=2\nclean\ncreate partition primary\nformat FS=NTFS LABEL=MyDrive  QUICK\nassign\n", "MBR",
         {{1, kMiB, 1000 * kGiB - kMiB, "primary", "NTFS", "MyDrive", "F"}}},
        {"GPT on 3 TiB: the reserved partition first, the primary beyond 2 TiB", 3,
         "rescan\nselect disk=3\nclean\nconvert GPT\ncreate partition msr size=128\ncreate partition primary\n"
         "format FS=NTFS LABEL=Big  QUICK\nassign\n",
         "GPT",
         {{1, kMiB, 128 * kMiB, "msr", "", "", ""}, {2, 129 * kMiB, 3 * kTiB - kMiB - 129 * kMiB, "primary", "NTFS", "Big", "F"}}},
        {"MBR on 3 TiB: only the first 2 TiB can be addressed", 3,
         "select disk 3\nclean\ncreate partition primary\nformat fs=ntfs label=\"Two TiB\" quick\nassign letter=q\n", "MBR",
         {{1, kMiB, 2 * kTiB - kMiB, "primary", "NTFS", "Two TiB", "Q"}}},
        {"two partitions, the legacy script", 2,
         "select disk=2\nclean\ncreate partition primary size=512000\nassign\ncreate partition primary\nassign\n", "MBR",
         {{1, kMiB, 500 * kGiB, "primary", "", "", "F"}, {2, kMiB + 500 * kGiB, 500 * kGiB - kMiB, "primary", "", "", "G"}}},
    };
    for (const auto& c : cases) {
        // A new machine for each case brings back the old layouts and starts the letters at F
        // again.
        FakeAdministrator admin;
        DiskpartSession session(admin);
        EXPECT_EQ(session.runScript(c.script), diskpart_exit::kOk) << c.what << "\n" << session.output();
        const DiskLayout& disk = admin.disks[c.disk];
        EXPECT_EQ(disk.style, c.style) << c.what;
        // The loop indexes both lists by the expected count, so a shorter result has to end the
        // test here instead of being read past its end.
        ASSERT_EQ(disk.partitions.size(), c.partitions.size()) << c.what;
        for (size_t i = 0; i < c.partitions.size(); ++i) {
            const auto& got = disk.partitions[i];
            const auto& want = c.partitions[i];
            EXPECT_EQ(got.number, want.number) << c.what;
            EXPECT_EQ(got.offset, want.offset) << c.what << " partition " << i + 1;
            EXPECT_EQ(got.length, want.length) << c.what << " partition " << i + 1;
            EXPECT_EQ(got.kind, want.kind) << c.what;
            EXPECT_EQ(got.fileSystem, want.fileSystem) << c.what;
            EXPECT_EQ(got.label, want.label) << c.what;
            EXPECT_EQ(got.letter, want.letter) << c.what;
        }
        // The system disk is never touched.
        EXPECT_EQ(admin.disks[0].partitions.size(), 1u);
    }
}

TEST(DiskpartTest, AFailingLineEndsTheScriptBeforeAnythingAfterIt)
{
    struct Case {
        const char* script;
        int code;
        int changes; // made before the failing line
    };
    // A clean counts 1 and each created partition 1 more. Five primaries of 1000 MiB thus give 1 +
    // 4 = 5, as the fifth finds an MBR disk full. Malformed text is a syntax error, while a
    // well-formed request the disk can't meet is a service error: size=0 and size=2000000 (the
    // disk has 1024000 MiB) are the latter, size=18446744073709551615 the former. The long label
    // has 33 characters against NTFS's 32, the other 12 against FAT32's 11. The last two cases
    // succeed: exit skips the second clean, and remarks, blank lines and CRLF endings do no harm.
    const Case cases[] = {
        {"select disk=9\nclean\n", diskpart_exit::kServiceError, 0},
        {"select disk=2x\nclean\n", diskpart_exit::kSyntaxError, 0},
        {"select disk=-1\nclean\n", diskpart_exit::kSyntaxError, 0},
        {"select disk=99999999999\nclean\n", diskpart_exit::kSyntaxError, 0},
        {"select disk=2\nselect disk=9\nclean\n", diskpart_exit::kServiceError, 0}, // no disk stays selected
        {"clean\n", diskpart_exit::kServiceError, 0},
        {"select disk=2\nfrobnicate\nclean\n", diskpart_exit::kSyntaxError, 0},
        {"select disk=2\nclean now\n", diskpart_exit::kSyntaxError, 0},
        {"select disk=2\nformat FS=NTFS LABEL=\"open\nclean\n", diskpart_exit::kSyntaxError, 0},
        {"select disk=0\nclean\n", diskpart_exit::kServiceError, 0},
        {"select disk=2\nconvert GPT\n", diskpart_exit::kServiceError, 0},
        {"select disk=2\nclean\ncreate partition msr size=128\n", diskpart_exit::kServiceError, 1},
        {"select disk=2\nclean\ncreate partition primary size=2000000\n", diskpart_exit::kServiceError, 1},
        {"select disk=2\nclean\ncreate partition primary size=0\n", diskpart_exit::kServiceError, 1},
        {"select disk=2\nclean\ncreate partition primary size=18446744073709551615\n", diskpart_exit::kSyntaxError, 1},
        {"select disk=2\nclean\ncreate partition primary size=1000\ncreate partition primary size=1000\n"
         "create partition primary size=1000\ncreate partition primary size=1000\ncreate partition primary size=1000\n",
         diskpart_exit::kServiceError, 5},
        {"select disk=2\nclean\ncreate partition primary\nformat FS=HPFS\nassign\n", diskpart_exit::kServiceError, 2},
        {"select disk=2\nclean\ncreate partition primary\nformat FS=NTFS LABEL=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\n",
         diskpart_exit::kServiceError, 2},
        {"select disk=2\nclean\ncreate partition primary\nformat FS=FAT32 LABEL=TWELVECHARSX\n", diskpart_exit::kServiceError, 2},
        {"select disk=2\nclean\ncreate partition primary\nformat FS=NTFS LABEL=a:b\n", diskpart_exit::kServiceError, 2},
        {"select disk=2\nclean\nformat FS=NTFS QUICK\n", diskpart_exit::kServiceError, 1},
        {"select disk=2\nclean\nconvert gpt\ncreate partition msr\nassign\n", diskpart_exit::kServiceError, 3},
        {"select disk=2\nclean\ncreate partition primary\nassign letter=EF\n", diskpart_exit::kSyntaxError, 2},
        {"select disk=2\nclean\nexit\nclean\n", diskpart_exit::kOk, 1},
        {"rem select disk=0\n\n   \nselect disk=2\r\nclean\r\n", diskpart_exit::kOk, 1},
    };
    for (const auto& c : cases) {
        FakeAdministrator admin;
        DiskpartSession session(admin);
        EXPECT_EQ(session.runScript(c.script), c.code) << c.script << "\n" << session.output();
        // The exit code alone wouldn't show that the lines after the failing one were left out;
        // the exact count does.
        EXPECT_EQ(admin.changes, c.changes) << c.script;
        EXPECT_EQ(admin.disks[0].partitions.size(), 1u);
    }
    FakeAdministrator admin;
    DiskpartSession session(admin);
    // A null character in a line is refused, not cut off.
    EXPECT_EQ(session.runScript(std::string_view("select disk=2\nclean\0\n", 21)), diskpart_exit::kSyntaxError);
    // Had the line been cut at the null, it would have read as a valid clean and counted 1. The
    // explicit length 21 is needed to get the null into the view at all, since a plain literal
    // would end there.
    EXPECT_EQ(admin.changes, 0);
    EXPECT_EQ(session.runLine(std::string_view("clean\0x", 7)), diskpart_exit::kSyntaxError);
}

TEST(DiskpartTest, TheCommandLineNamesOneReadableScript)
{
    nsh::test::TempRoot root;
    FakeAdministrator admin;
    std::string output;
    EXPECT_EQ(diskpartMain({}, admin, output), diskpart_exit::kBadArguments);
    EXPECT_EQ(diskpartMain({"/x", "a"}, admin, output), diskpart_exit::kBadArguments);
    EXPECT_EQ(diskpartMain({"/s", (root.path() / "missing").string()}, admin, output), diskpart_exit::kScriptUnreadable);

    auto script = root.path() / "script";
    // Blank lines are valid in a script, so this file can only be refused for its size, one byte
    // over the limit. The temporary stream closes at the end of the statement, before the tool
    // reads the file.
    std::ofstream(script) << std::string(kMaxScriptBytes + 1, '\n');
    EXPECT_EQ(diskpartMain({"/s", script.string()}, admin, output), diskpart_exit::kScriptUnreadable);

    // The last line has no line break, and must run all the same.
    std::ofstream(script, std::ios::trunc) << "rescan";
    EXPECT_EQ(diskpartMain({"/S", script.string()}, admin, output), diskpart_exit::kOk);
    // The machine is shared by all the calls above, so exactly 1 also shows that none of the
    // refused ones ran anything.
    EXPECT_EQ(admin.rescans, 1);
    EXPECT_NE(output.find("DiskPart has finished scanning your configuration."), std::string::npos) << output;
    EXPECT_EQ(admin.diskIdentity(), "");

    // The one disk the run may touch comes after the script, and only as the identity switch.
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"/s", script.string(), "/disk:"}, {"/s", script.string(), "/x:\\\\?\\a"},
             {"/s", script.string(), "/disk:a", "/disk:b"}, {"/disk:a", "/s", script.string()}}) {
        FakeAdministrator other;
        EXPECT_EQ(diskpartMain(wrong, other, output), diskpart_exit::kBadArguments) << wrong.back();
        // The script is readable and would rescan, so 0 proves that the arguments are checked
        // before the script runs.
        EXPECT_EQ(other.rescans, 0);
    }
    // The switch is matched in either case, but its value must come through unchanged, backslashes
    // included.
    EXPECT_EQ(diskpartMain({"/s", script.string(), "/DISK:\\\\?\\usbstor#disk&a#{x}"}, admin, output), diskpart_exit::kOk);
    EXPECT_EQ(admin.diskIdentity(), "\\\\?\\usbstor#disk&a#{x}");
}

TEST(FormatToolTest, SwitchesConfirmationAndFailures)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* input;
        int code;
        const char* label; // the label of E: afterwards
    };
    // Without /Y the answer is read from the input, and an input that has ended counts as a no. An
    // empty /V: clears the label, and the single byte E9 arrives as the UTF-8 pair C3 A9. Each
    // failing case must leave the label at Old.
    const Case cases[] = {
        {{"E:", "/FS:NTFS", "/V:Desk", "/Q", "/Y"}, "", format_exit::kOk, "Desk"},
        {{"/y", "/q", "/v:Bob's", "e:", "/fs:ntfs"}, "", format_exit::kOk, "Bob's"},
        {{"E:", "/FS:NTFS", "/V:", "/Q", "/Y"}, "", format_exit::kOk, ""},
        {{"E:", "/FS:NTFS", "/V:caf\xe9", "/Q", "/Y"}, "", format_exit::kOk, "caf\xc3\xa9"},
        {{"E:", "/FS:NTFS", "/V:Desk", "/Q"}, "", format_exit::kDeclined, "Old"},
        {{"E:", "/FS:NTFS", "/V:Desk", "/Q"}, "n\n", format_exit::kDeclined, "Old"},
        {{"E:", "/FS:NTFS", "/V:Desk", "/Q"}, "y\n", format_exit::kOk, "Desk"},
        {{"/FS:NTFS", "/V:Desk", "/Q", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "F:", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "/FS:HPFS", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "/V:a", "/V:b", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "/X", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "/V:a/FS:FAT", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "/V:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"E:", "/FS:FAT32", "/V:TWELVECHARSX", "/Y"}, "", format_exit::kBadParameters, "Old"},
        {{"Z:", "/FS:NTFS", "/V:Desk", "/Q", "/Y"}, "", format_exit::kFatal, "Old"},
    };
    for (const auto& c : cases) {
        FakeAdministrator admin;
        std::istringstream input(c.input);
        std::string output;
        std::string all;
        for (const auto& a : c.arguments)
            all += a + " ";
        EXPECT_EQ(formatMain(c.arguments, admin, input, output), c.code) << all << "\n" << output;
        // Disk 2's first partition is the volume at E:, so this reads the label whichever drive
        // the arguments named.
        EXPECT_EQ(admin.disks[2].partitions[0].label, c.label) << all;
    }

    // The disk the volume must be on reaches the machine's requests; it is given once.
    struct IdentityCase {
        std::vector<std::string> arguments;
        int code;
        const char* identity;
    };
    // A refused command line leaves the identity empty, even when its first /disk: was valid, so P
    // must not be stored before the second switch has been seen.
    const IdentityCase identities[] = {
        {{"E:", "/V:Desk", "/Y", "/disk:\\\\?\\usbstor#one"}, format_exit::kOk, "\\\\?\\usbstor#one"},
        {{"/DISK:P", "E:", "/Y"}, format_exit::kOk, "P"},
        {{"E:", "/Y", "/disk:"}, format_exit::kBadParameters, ""},
        {{"E:", "/Y", "/disk:P", "/disk:Q"}, format_exit::kBadParameters, ""},
    };
    for (const auto& c : identities) {
        FakeAdministrator admin;
        // The input is empty, which would count as a no; /Y in each case keeps the question from
        // being asked.
        std::istringstream input;
        std::string output;
        EXPECT_EQ(formatMain(c.arguments, admin, input, output), c.code) << c.arguments.back() << "\n" << output;
        EXPECT_EQ(admin.diskIdentity(), c.identity) << c.arguments.back();
    }
}

} // namespace
