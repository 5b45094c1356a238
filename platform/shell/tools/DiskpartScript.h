// The partitioning tool's script: its commands (rescan, select, clean, convert, create partition,
// format, assign, exit, rem) run in order on the machine, with the checks and the placement rules
// the system's tool applies; the first command that fails ends the script with its exit code.
#pragma once

#include "platform/shell/tools/DiskAdministrator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::tools {

// The tool's exit codes.
namespace diskpart_exit {
inline constexpr int kOk = 0;
inline constexpr int kFatal = 1;            // the machine cannot be reached
inline constexpr int kBadArguments = 2;     // the command line is wrong
inline constexpr int kScriptUnreadable = 3; // the script file cannot be opened or read
inline constexpr int kServiceError = 4;     // a command failed
inline constexpr int kSyntaxError = 5;      // a command is not understood
} // namespace diskpart_exit

// The layout rules: partitions start on 1 MiB boundaries after the first MiB; an MBR disk holds
// four partitions within its first 2 TiB, a GPT disk 128 before the last MiB, which holds its
// backup table.
inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kMbrAddressLimit = 1ull << 41;
inline constexpr uint64_t kGptBackupReserve = kMiB;
inline constexpr size_t kMaxMbrPartitions = 4;
inline constexpr size_t kMaxGptPartitions = 128;
// The longest script the tool reads.
inline constexpr size_t kMaxScriptBytes = 1 << 20;

class DiskpartSession {
public:
    explicit DiskpartSession(DiskAdministrator& administrator) : m_admin(administrator) {}

    // Runs every line in order until one fails or "exit"; the exit code.
    int runScript(std::string_view script);
    // One command line.
    int runLine(std::string_view line);
    // What the tool printed.
    const std::string& output() const { return m_output; }

private:
    struct Token {
        std::string key;   // lower case; the whole word when there is no "="
        std::string value; // after "=", quotes removed
        bool hasValue = false;
    };
    static bool tokenize(std::string_view line, std::vector<Token>& tokens);
    int fail(int code, const std::string& message);
    int succeed(const std::string& message);
    int selectedDisk(DiskLayout& layout);
    // The selected partition when it is one that holds a volume (not the reserved partition).
    const PartitionLayout* selectedVolume(const DiskLayout& layout) const;
    int rescan(const std::vector<Token>& tokens);
    int select(const std::vector<Token>& tokens);
    int clean(const std::vector<Token>& tokens);
    int convert(const std::vector<Token>& tokens);
    int create(const std::vector<Token>& tokens);
    int format(const std::vector<Token>& tokens);
    int assign(const std::vector<Token>& tokens);

    DiskAdministrator& m_admin;
    std::optional<uint32_t> m_disk;
    std::optional<uint32_t> m_partition;
    bool m_exited = false;
    std::string m_output;
};

// The free extents of a disk where a partition may go, in offset order, each on 1 MiB bounds.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::vector<Extent> freeExtents(const DiskLayout& layout);

// A decimal number of at most 20 digits that fits in 64 bits; nothing otherwise.
std::optional<uint64_t> parseDecimal(std::string_view text);

// Text of the system's code page (script lines, command-line switches) as UTF-8; nothing when a
// byte is not valid in the code page.
std::optional<std::string> ansiToUtf8(std::string_view text);
// A label the file system takes: at most 32 characters (11 for the FAT family), none of
// \ / : * ? " < > | and no control character. An empty reason when it is.
std::string labelProblem(const std::string& utf8Label, const std::string& fileSystem);
// The file system's name as the machine knows it ("NTFS", "FAT32", "FAT", "exFAT"); empty for an
// unknown one.
std::string canonicalFileSystem(std::string_view name);

// The identity of the one disk a run may touch when ARGUMENT is the tools' switch for it
// (nsh::shell::kDiskIdentitySwitch, in any case) with a path.
std::optional<std::string> diskIdentityArgument(const std::string& argument);

// The program: "diskpart /s SCRIPT [/disk:INTERFACE_PATH]". Its exit code; what it prints in output.
int diskpartMain(const std::vector<std::string>& arguments, DiskAdministrator& administrator, std::string& output);

} // namespace nsh::tools
