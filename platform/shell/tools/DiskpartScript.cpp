// The partitioning tool's commands. The tool computes where a new partition goes from the disk's
// layout, so the machine only records what the tool decided; every number of a script is parsed
// by bounded code and a line the tool does not understand ends the script.
#include "platform/shell/tools/DiskpartScript.h"

#include "platform/shell/ToolRun.h"
#include "platform/system/AnsiCodePage.h"
#include "platform/text/Utf8.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace nsh::tools {

using namespace diskpart_exit;

namespace {

// Each byte passes through unsigned char because std::tolower is undefined for negative values
// other than EOF, which plain char can hold for bytes above 0x7F.
std::string lower(std::string_view text)
{
    std::string result(text);
    for (auto& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// The newline is absent because runScript has already split on it. The carriage return counts as a
// blank, so a script with CRLF line ends leaves no stray character on the last word of a line.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Rounds up to a MiB boundary: 1 MiB stays as it is, 1 MiB + 1 byte becomes 2 MiB. A value within
// kMiB - 1 of the 64-bit maximum wraps to 0; create relies on no extent starting below 1 MiB, so
// such an offset matches none.
uint64_t alignUp(uint64_t value)
{
    return (value + kMiB - 1) / kMiB * kMiB;
}

uint64_t alignDown(uint64_t value)
{
    return value / kMiB * kMiB;
}

} // namespace

// Signs, blanks and an empty string give nothing. Leading zeros count towards the 20 characters,
// so a longer run of digits is refused even when its value is small.
std::optional<uint64_t> parseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a
        // next digit 5 passes and gives exactly UINT64_MAX, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> ansiToUtf8(std::string_view text)
{
    auto wide = system::ansiToWide(text);
    if (!wide)
        return std::nullopt;
    return text::toUtf8(*wide);
}

// The result is more than display text: labelProblem compares it with "NTFS" in this exact
// spelling, so names have to pass through here before they are used.
std::string canonicalFileSystem(std::string_view name)
{
    std::string key = lower(name);
    if (key == "ntfs")
        return "NTFS";
    if (key == "fat32")
        return "FAT32";
    if (key == "fat")
        return "FAT";
    if (key == "exfat")
        return "exFAT";
    return {};
}

// The file system must already be in canonical form, since anything other than "NTFS" gets the
// limit of 11. Length is counted in wide characters after decoding, not in UTF-8 bytes, so an
// accented letter does not count twice. An empty label passes.
std::string labelProblem(const std::string& utf8Label, const std::string& fileSystem)
{
    std::wstring label = text::fromUtf8Lenient(utf8Label);
    size_t limit = fileSystem == "NTFS" ? 32 : 11;
    if (label.size() > limit)
        return "The label is too long for the file system (at most " + std::to_string(limit) + " characters).";
    for (wchar_t c : label) {
        if (c < 0x20 || c == 0x7F || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
            return "The label holds a character the file system does not take.";
    }
    return {};
}

// Walks the partitions by offset and keeps the gaps between them. On a 100 MiB GPT disk with
// partitions at 1 MiB (16 MiB long) and 50 MiB (10 MiB long), end is 99 MiB and the result is 33
// MiB at 17 MiB and 39 MiB at 60 MiB.
std::vector<Extent> freeExtents(const DiskLayout& layout)
{
    uint64_t end = layout.length;
    // A GPT disk no larger than the reserve gets an end of 0, which avoids an unsigned wrap and
    // leaves no extent. Any style other than "GPT" takes the MBR limit.
    if (layout.style == "GPT")
        end = end > kGptBackupReserve ? end - kGptBackupReserve : 0;
    else
        end = std::min(end, kMbrAddressLimit);
    end = alignDown(end);
    std::vector<PartitionLayout> used = layout.partitions;
    // The walk below only moves forward, so it needs offset order. It sorts a copy, as the layout
    // belongs to the caller and may list partitions in another order.
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::vector<Extent> extents;
    uint64_t start = kMiB;
    for (const auto& p : used) {
        // A gap ends at the boundary at or below the next partition, so an unaligned neighbour is
        // not overlapped. The cap at end matters for a partition that starts beyond the usable
        // area.
        uint64_t gapEnd = std::min(alignDown(p.offset), end);
        if (gapEnd > start)
            extents.push_back({start, gapEnd - start});
        // Taking the larger value keeps start from moving back when a partition ends inside the
        // one before it.
        start = std::max(start, alignUp(p.offset + p.length));
    }
    if (end > start)
        extents.push_back({start, end - start});
    return extents;
}

// Splits a line into words, each either a bare key or key=value. For example, format label="My
// Disk" fs=ntfs gives the keys format, label and fs, with the values My Disk and ntfs. It returns
// false only for an unclosed quote; a blank line gives true and no tokens.
bool DiskpartSession::tokenize(std::string_view line, std::vector<Token>& tokens)
{
    tokens.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size())
            break;
        Token token;
        std::string word;
        bool inValue = false;
        while (i < line.size() && !isBlank(line[i])) {
            char c = line[i];
            if (c == '"') {
                // A quoted part runs to the next quote, blanks included.
                size_t close = line.find('"', i + 1);
                if (close == std::string_view::npos)
                    return false;
                // Quoted text joins the current word instead of starting a new one, so a"b c"d is
                // the single word ab cd. An equals sign inside quotes is copied here and does not
                // split the word.
                word.append(line.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            // Only the first unquoted equals sign divides key from value; later ones fall through
            // and become part of the value, so label=a=b has the value a=b.
            if (c == '=' && !inValue) {
                token.key = lower(word);
                word.clear();
                inValue = true;
                token.hasValue = true;
                ++i;
                continue;
            }
            word += c;
            ++i;
        }
        // Keys are folded to lower case for matching, while a value keeps its case because it may
        // be a label.
        if (inValue)
            token.value = word;
        else
            token.key = lower(word);
        tokens.push_back(token);
    }
    return true;
}

// Returns the code it was given, so a command can report and stop in one statement. The message is
// appended, which keeps the output of earlier commands.
int DiskpartSession::fail(int code, const std::string& message)
{
    m_output += "\nDiskPart has encountered an error: " + message + "\n";
    return code;
}

int DiskpartSession::succeed(const std::string& message)
{
    m_output += "\n" + message + "\n";
    return kOk;
}

// Stops at the first code other than kOk. Changes made by earlier lines stay, as nothing here
// undoes them.
int DiskpartSession::runScript(std::string_view script)
{
    size_t start = 0;
    // The bound is inclusive because start equals the size after a final newline; that last empty
    // line runs as a blank one and succeeds.
    while (start <= script.size() && !m_exited) {
        size_t end = script.find('\n', start);
        std::string_view line = script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        int code = runLine(line);
        if (code != kOk)
            return code;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return kOk;
}

// Checks the form of the line first, then hands all tokens, command word included, to the
// command's method. Blank lines and remarks succeed without output.
int DiskpartSession::runLine(std::string_view line)
{
    if (line.find('\0') != std::string_view::npos)
        return fail(kSyntaxError, "The command holds a null character.");
    std::vector<Token> tokens;
    if (!tokenize(line, tokens))
        return fail(kSyntaxError, "A quote is not closed.");
    // A remark is still tokenized before it is recognized, so an unclosed quote inside a rem line
    // is a syntax error.
    if (tokens.empty() || tokens[0].key == "rem")
        return kOk;
    const std::string& command = tokens[0].key;
    // Refuses a first word such as clean=1, whose key alone would otherwise match a command.
    if (tokens[0].hasValue)
        return fail(kSyntaxError, "The command is not recognized.");
    if (command == "exit") {
        // The flag ends the loop in runScript, while the result stays kOk, so leaving early counts
        // as success.
        m_exited = true;
        return kOk;
    }
    if (command == "rescan")
        return rescan(tokens);
    if (command == "select" || command == "sel")
        return select(tokens);
    if (command == "clean")
        return clean(tokens);
    if (command == "convert")
        return convert(tokens);
    if (command == "create")
        return create(tokens);
    if (command == "format")
        return format(tokens);
    if (command == "assign")
        return assign(tokens);
    return fail(kSyntaxError, "The command is not recognized.");
}

int DiskpartSession::rescan(const std::vector<Token>& tokens)
{
    if (tokens.size() != 1)
        return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    m_output += "\nPlease wait while DiskPart scans your configuration...\n";
    std::string error;
    // A failed rescan gives kFatal, unlike the other commands, whose failed requests give
    // kServiceError.
    if (!m_admin.rescan(error))
        return fail(kFatal, error);
    return succeed("DiskPart has finished scanning your configuration.");
}

// Commands that act on the selected disk start here. The layout is read again each time rather
// than kept from the selection, so the checks see what earlier commands changed and notice a disk
// that has gone. On kOk, m_disk holds a value and may be dereferenced.
int DiskpartSession::selectedDisk(DiskLayout& layout)
{
    if (!m_disk)
        return fail(kServiceError, "There is no disk selected. Please select a disk and try again.");
    std::string error;
    if (!m_admin.layout(*m_disk, layout, error))
        return fail(kServiceError, "The selected disk is no longer present (" + error + ").");
    return kOk;
}

// The pointer refers into the caller's layout and is good only while that layout lives unchanged.
// A result other than null also proves that m_partition holds a value, which format and assign
// rely on.
const PartitionLayout* DiskpartSession::selectedVolume(const DiskLayout& layout) const
{
    for (const auto& p : layout.partitions)
        if (m_partition && p.number == *m_partition && p.kind != "msr")
            return &p;
    return nullptr;
}

// Both spellings are reduced to an object and a number before anything is looked up. A malformed
// line is therefore a syntax error and leaves the current selection alone.
int DiskpartSession::select(const std::vector<Token>& tokens)
{
    // "select disk=2" or "select disk 2", and the same for a partition.
    std::string object;
    std::string number;
    if (tokens.size() == 2 && tokens[1].hasValue) {
        object = tokens[1].key;
        number = tokens[1].value;
    } else if (tokens.size() == 3 && !tokens[1].hasValue && !tokens[2].hasValue) {
        object = tokens[1].key;
        number = tokens[2].key;
    } else {
        return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    }
    auto value = parseDecimal(number);
    // Disk numbers are 32-bit, so this bound makes the narrowing casts below lossless.
    if (!value || *value > UINT32_MAX)
        return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    if (object == "disk") {
        DiskLayout layout;
        std::string error;
        // Both selections go before the new disk is looked up. Partition numbers belong to one
        // disk, and after a failed select no later command can act on the previous disk.
        m_disk.reset();
        m_partition.reset();
        if (!m_admin.layout(static_cast<uint32_t>(*value), layout, error))
            return fail(kServiceError, "The disk you specified is not valid.");
        m_disk = static_cast<uint32_t>(*value);
        return succeed("Disk " + std::to_string(*m_disk) + " is now the selected disk.");
    }
    if (object == "partition") {
        DiskLayout layout;
        if (int code = selectedDisk(layout); code != kOk)
            return code;
        m_partition.reset();
        for (const auto& p : layout.partitions) {
            // A reserved partition can be selected here; selectedVolume is what later keeps format
            // and assign from using it.
            if (p.number == *value) {
                m_partition = p.number;
                return succeed("Partition " + std::to_string(p.number) + " is now the selected partition.");
            }
        }
        return fail(kServiceError, "The partition you specified is not valid.");
    }
    return fail(kSyntaxError, "The arguments specified for this command are not valid.");
}

int DiskpartSession::clean(const std::vector<Token>& tokens)
{
    if (tokens.size() != 1)
        return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    DiskLayout layout;
    if (int code = selectedDisk(layout); code != kOk)
        return code;
    // Checked against the layout just read, before any request that changes the disk.
    if (layout.system)
        return fail(kServiceError, "Clean is not allowed on the disk containing the system volume.");
    std::string error;
    if (!m_admin.clean(*m_disk, error))
        return fail(kServiceError, error);
    // The partitions are gone, so their selection goes too. The disk stays selected, which lets
    // convert or create follow without another select.
    m_partition.reset();
    return succeed("DiskPart succeeded in cleaning the disk.");
}

int DiskpartSession::convert(const std::vector<Token>& tokens)
{
    if (tokens.size() != 2 || tokens[1].hasValue || (tokens[1].key != "gpt" && tokens[1].key != "mbr"))
        return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    DiskLayout layout;
    if (int code = selectedDisk(layout); code != kOk)
        return code;
    std::string style = tokens[1].key == "gpt" ? "GPT" : "MBR";
    // A disk with any partition is refused, so a script has to run clean first on a disk in use.
    if (!layout.partitions.empty())
        return fail(kServiceError, "The specified disk is not convertible. Only empty disks can be converted.");
    std::string error;
    if (!m_admin.convert(*m_disk, style, error))
        return fail(kServiceError, error);
    return succeed("DiskPart successfully converted the selected disk to " + style + " format.");
}

// Reads the options first, then checks the disk, then picks a place and sends one request. The
// place depends on the options: an offset fixes the start, a size alone takes the first gap that
// fits, and with neither the partition fills the largest gap.
int DiskpartSession::create(const std::vector<Token>& tokens)
{
    if (tokens.size() < 3 || tokens[1].key != "partition" || tokens[1].hasValue || tokens[2].hasValue
        || (tokens[2].key != "primary" && tokens[2].key != "msr"))
        return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    std::string kind = tokens[2].key;
    std::optional<uint64_t> size;
    std::optional<uint64_t> offset;
    for (size_t i = 3; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        // A missing value and a value that is not a number both leave parsed empty, so the size
        // and offset branches fail and the line ends as a syntax error. A repeated option replaces
        // the earlier one.
        std::optional<uint64_t> parsed = t.hasValue ? parseDecimal(t.value) : std::nullopt;
        bool isNumber = parsed.has_value();
        uint64_t value = parsed.value_or(0);
        // Sizes are MiB and offsets KiB, as the system's tool takes them.
        if (t.key == "size" && isNumber && value <= (UINT64_MAX >> 20))
            size = value * kMiB;
        else if (t.key == "offset" && isNumber && value <= (UINT64_MAX >> 10))
            offset = value * 1024;
        else if (t.key == "noerr" && !t.hasValue)
            continue;
        else
            return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    }
    DiskLayout layout;
    if (int code = selectedDisk(layout); code != kOk)
        return code;
    if (size && *size == 0)
        return fail(kServiceError, "The size of the partition must be at least one MiB.");
    if (kind == "msr" && layout.style != "GPT")
        return fail(kServiceError, "The reserved partition is made on GPT disks only.");
    // Free space is not enough on its own: a full partition table refuses the request even when
    // gaps remain.
    size_t limit = layout.style == "GPT" ? kMaxGptPartitions : kMaxMbrPartitions;
    if (layout.partitions.size() >= limit)
        return fail(kServiceError, "There are no free slots in the partition table of the disk.");

    std::vector<Extent> extents = freeExtents(layout);
    std::optional<Extent> chosen;
    if (offset) {
        // The start moves up to a boundary and the rest of its gap becomes the candidate. With a
        // gap from 17 to 50 MiB, offset=20000 is about 19.5 MiB, moves to 20 MiB and leaves 30
        // MiB. A start inside a partition matches no gap.
        uint64_t start = alignUp(*offset);
        for (const auto& e : extents)
            if (start >= e.offset && start < e.offset + e.length)
                chosen = Extent{start, e.offset + e.length - start};
    } else if (size) {
        for (const auto& e : extents)
            if (!chosen && e.length >= *size)
                chosen = e;
    } else {
        // The strict comparison keeps the earlier gap when two are equally long.
        for (const auto& e : extents)
            if (!chosen || e.length > chosen->length)
                chosen = e;
    }
    // The size test matters when an offset was given, as the gap was then chosen by position
    // alone. In the example above, size=40 fails because only 30 MiB remain.
    if (!chosen || (size && chosen->length < *size))
        return fail(kServiceError, "There is not enough usable space for this operation.");
    uint64_t length = size ? *size : chosen->length;

    uint32_t number = 0;
    std::string error;
    if (!m_admin.createPartition(*m_disk, kind, chosen->offset, length, number, error))
        return fail(kServiceError, error);
    // The new partition becomes the selected one, so format and assign can follow directly.
    m_partition = number;
    return succeed("DiskPart succeeded in creating the specified partition.");
}

// Without options the volume becomes NTFS with an empty label. All options are read before the
// disk is looked at, so a wrong one is reported even when nothing is selected.
int DiskpartSession::format(const std::vector<Token>& tokens)
{
    std::string fileSystem = "NTFS";
    std::string label;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.key == "fs" && t.hasValue) {
            fileSystem = canonicalFileSystem(t.value);
            // An unknown name is cut to 32 bytes, which bounds how much script text the message
            // repeats.
            if (fileSystem.empty())
                return fail(kServiceError, "The file system \"" + t.value.substr(0, 32) + "\" is not supported.");
        } else if (t.key == "label" && t.hasValue) {
            auto utf8 = ansiToUtf8(t.value);
            if (!utf8)
                return fail(kServiceError, "The label is not valid text.");
            label = *utf8;
        } else if (!t.hasValue && (t.key == "quick" || t.key == "override" || t.key == "noerr" || t.key == "nowait")) {
            continue;
        } else {
            return fail(kSyntaxError, "The arguments specified for this command are not valid.");
        }
    }
    DiskLayout layout;
    if (int code = selectedDisk(layout); code != kOk)
        return code;
    if (!selectedVolume(layout))
        return fail(kServiceError, "There is no volume selected. Please select a volume and try again.");
    // The flag belongs to the whole disk, so every partition on a system disk is refused.
    if (layout.system)
        return fail(kServiceError, "The system volume cannot be formatted.");
    // Checked only after the loop, because fs= may follow label= and the limit depends on the
    // final file system.
    if (std::string problem = labelProblem(label, fileSystem); !problem.empty())
        return fail(kServiceError, problem);
    std::string error;
    if (!m_admin.formatPartition(*m_disk, *m_partition, fileSystem, label, error))
        return fail(kServiceError, error);
    m_output += "\n  100 percent completed\n";
    return succeed("DiskPart successfully formatted the volume.");
}

// Without letter= the wanted letter stays empty and goes to the administrator as such. A given
// letter must be one alphabetic character without a colon and is passed on in upper case.
int DiskpartSession::assign(const std::vector<Token>& tokens)
{
    std::string wanted;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.key == "letter" && t.hasValue && t.value.size() == 1 && std::isalpha(static_cast<unsigned char>(t.value[0])))
            wanted = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(t.value[0]))));
        else if (t.key == "noerr" && !t.hasValue)
            continue;
        else
            return fail(kSyntaxError, "The arguments specified for this command are not valid.");
    }
    DiskLayout layout;
    if (int code = selectedDisk(layout); code != kOk)
        return code;
    if (!selectedVolume(layout))
        return fail(kServiceError, "There is no volume selected. Please select a volume and try again.");
    std::string letter;
    std::string error;
    if (!m_admin.assign(*m_disk, *m_partition, wanted, letter, error))
        return fail(kServiceError, error);
    return succeed("DiskPart successfully assigned the drive letter or mount point.");
}

// The length test refuses the bare switch, so a returned path is never empty. Only the argument's
// prefix is folded, so the constant must itself be lower case to match, and the path keeps its
// case.
std::optional<std::string> diskIdentityArgument(const std::string& argument)
{
    const size_t length = shell::kDiskIdentitySwitch.size();
    if (argument.size() <= length || lower(std::string_view(argument).substr(0, length)) != shell::kDiskIdentitySwitch)
        return std::nullopt;
    return argument.substr(length);
}

int diskpartMain(const std::vector<std::string>& arguments, DiskAdministrator& administrator, std::string& output)
{
    std::optional<std::string> identity = arguments.size() == 3 ? diskIdentityArgument(arguments[2]) : std::nullopt;
    // The count is tested first, so arguments[0] is not read when the list is empty. A third
    // argument that is not the disk switch gives the usage text.
    if ((arguments.size() != 2 && !identity) || lower(arguments[0]) != "/s") {
        output = "Usage: diskpart /s SCRIPT [/disk:INTERFACE_PATH]\n";
        return kBadArguments;
    }
    // Set before the session starts, so that the first request of the script already carries it.
    if (identity)
        administrator.setDiskIdentity(*identity);
    std::ifstream in(arguments[1], std::ios::binary);
    if (!in) {
        output = "The script file \"" + arguments[1] + "\" cannot be opened.\n";
        return kScriptUnreadable;
    }
    // One byte more than the limit is asked for, so a script that is too long shows up as a size
    // above kMaxScriptBytes instead of being cut silently and run in part.
    std::string script(kMaxScriptBytes + 1, '\0');
    in.read(script.data(), static_cast<std::streamsize>(script.size()));
    // A script shorter than the buffer sets the end and fail flags, which is the normal case; only
    // bad() means the read itself went wrong. gcount then gives the real length.
    if (in.bad()) {
        output = "The script file cannot be read.\n";
        return kScriptUnreadable;
    }
    script.resize(static_cast<size_t>(in.gcount()));
    if (script.size() > kMaxScriptBytes) {
        output = "The script file is longer than the tool reads.\n";
        return kScriptUnreadable;
    }
    DiskpartSession session(administrator);
    int code = session.runScript(script);
    output = session.output();
    if (code == kOk)
        output += "\nLeaving DiskPart...\n";
    return code;
}

} // namespace nsh::tools
