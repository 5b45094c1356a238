// The format tool's switches and its one request to the machine.
#include "platform/shell/tools/FormatCommand.h"

#include "platform/shell/tools/DiskpartScript.h"

#include <cctype>

namespace nsh::tools {

using namespace format_exit;

namespace {

// The change is byte by byte, so the result is as long as the input. parseFormatArguments depends
// on this when it matches a prefix in the folded word and cuts the value out of the original.
std::string upper(std::string_view text)
{
    std::string result(text);
    for (auto& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

} // namespace

// Starts from a fresh request, so nothing survives from an earlier call. After a false return the
// request may be partly filled and is not meant for use.
bool parseFormatArguments(const std::vector<std::string>& arguments, FormatRequest& request, std::string& error)
{
    request = FormatRequest{};
    bool haveLabel = false;
    bool haveFileSystem = false;
    for (const auto& argument : arguments) {
        // The folded copy serves only for matching; labels and paths are taken from the argument
        // itself to keep their case.
        std::string word = upper(argument);
        if (argument.size() == 2 && argument[1] == ':' && std::isalpha(static_cast<unsigned char>(argument[0]))) {
            if (!request.letter.empty()) {
                error = "Too many parameters - " + argument;
                return false;
            }
            request.letter = word.substr(0, 1);
        } else if (word.rfind("/FS:", 0) == 0 && !haveFileSystem) {
            request.fileSystem = canonicalFileSystem(argument.substr(4));
            haveFileSystem = true;
            if (request.fileSystem.empty()) {
                error = "The file system \"" + argument.substr(4, 32) + "\" is not supported.";
                return false;
            }
        } else if (word.rfind("/V:", 0) == 0 && !haveLabel) {
            auto label = ansiToUtf8(argument.substr(3));
            if (!label) {
                error = "The label is not valid text.";
                return false;
            }
            request.label = *label;
            haveLabel = true;
        } else if (auto identity = diskIdentityArgument(argument); identity && request.diskPath.empty()) {
            request.diskPath = *identity;
        } else if (word == "/Q") {
            request.quick = true;
        } else if (word == "/Y") {
            request.confirmed = true;
        } else {
            error = "Invalid parameter - " + argument.substr(0, 64);
            return false;
        }
    }
    // The drive is the only required argument; the rest have defaults.
    if (request.letter.empty()) {
        error = "Required parameter missing - the drive.";
        return false;
    }
    return true;
}

int formatMain(const std::vector<std::string>& arguments, DiskAdministrator& administrator, std::istream& input,
               std::string& output)
{
    FormatRequest request;
    std::string error;
    if (!parseFormatArguments(arguments, request, error)) {
        output = error + "\n";
        return kBadParameters;
    }
    // Done after parsing because the limit depends on /FS:, which may come after /V:. A label of
    // 12 characters passes for NTFS and fails for FAT32.
    if (std::string problem = labelProblem(request.label, request.fileSystem); !problem.empty()) {
        output = problem + "\n";
        return kBadParameters;
    }
    if (!request.confirmed) {
        output = "WARNING, ALL DATA ON DRIVE " + request.letter + ": WILL BE LOST!\nProceed with Format (Y/N)? ";
        std::string answer;
        // Only the first character counts, in either case, so "yes" is accepted. An empty line or
        // the end of the input declines.
        if (!std::getline(input, answer) || upper(answer.substr(0, 1)) != "Y") {
            output += "\n";
            return kDeclined;
        }
    }
    // Has to come before formatVolume, the request that the disk restriction applies to.
    if (!request.diskPath.empty())
        administrator.setDiskIdentity(request.diskPath);
    output += "The type of the file system is " + request.fileSystem + ".\n";
    output += request.quick ? "QuickFormatting...\n" : "Formatting...\n";
    if (!administrator.formatVolume(request.letter, request.fileSystem, request.label, error)) {
        output += error + "\nFormat failed.\n";
        return kFatal;
    }
    output += "Format complete.\n";
    return kOk;
}

} // namespace nsh::tools
