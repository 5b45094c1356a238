// Logical-drive queries answered by the simulated machine.
#include "platform/device/LogicalDrives.h"

#include "platform/device/DeviceErrors.h"
#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/text/Utf8.h"

namespace nsh::device {

using nlohmann::json;

// Asks about one root path; false when the machine is absent or answered a failure.
static bool volumeQuery(std::wstring_view rootPath, json& reply, uint32_t* error)
{
    bool ok = false;
    // No exchange, or an answer without a readable "ok", is reported as not ready; only a readable
    // refusal goes on to the machine's own code.
    if (!simulatorQuery(json{{"op", "volumeInformation"}, {"root", text::toUtf8(rootPath)}}, reply)
        || !wire::getBool(reply, "ok", ok)) {
        if (error != nullptr)
            *error = kErrorNotReady;
        return false;
    }
    if (!ok) {
        // The general failure is the fallback for a refusal that carries no error number.
        uint32_t code = kErrorGenFailure;
        wire::getU32(reply, "error", code);
        if (error != nullptr)
            *error = code;
        return false;
    }
    return true;
}

bool logicalDriveStrings(std::vector<std::wstring>& roots)
{
    // Cleared first, so a failed query leaves an empty list and not old roots.
    roots.clear();
    json reply;
    std::string letters;
    if (!simulatorQuery(json{{"op", "logicalDrives"}}, reply) || !wire::getString(reply, "letters", letters))
        return false;
    for (char letter : letters) {
        // "CE" gives "C:\" and "E:\"; "Ce" returns false with "C:\" already in the list.
        if (letter < 'A' || letter > 'Z')
            return false;
        roots.push_back(std::wstring(1, static_cast<wchar_t>(letter)) + L":\\");
    }
    return true;
}

DriveType driveType(std::wstring_view rootPath)
{
    json reply;
    uint32_t type = 0;
    // The range is checked before the cast, so a number above RamDisk gives Unknown, as a failed
    // query does.
    if (!simulatorQuery(json{{"op", "driveType"}, {"root", text::toUtf8(rootPath)}}, reply)
        || !wire::getU32(reply, "driveType", type) || type > static_cast<uint32_t>(DriveType::RamDisk))
        return DriveType::Unknown;
    return static_cast<DriveType>(type);
}

bool volumeInformation(std::wstring_view rootPath, VolumeInformation& info, uint32_t* error)
{
    json reply;
    if (!volumeQuery(rootPath, reply, error))
        return false;
    // Once the machine has said ok, these fields are optional: a missing label or file system
    // becomes an empty string. maxComponentLength is not touched and keeps the caller's value.
    std::string label, fileSystem;
    wire::getString(reply, "label", label);
    wire::getString(reply, "fileSystem", fileSystem);
    info.label = text::fromUtf8Lenient(label);
    info.fileSystem = text::fromUtf8Lenient(fileSystem);
    wire::getU32(reply, "serialNumber", info.serialNumber);
    if (error != nullptr)
        *error = kErrorSuccess;
    return true;
}

bool diskFreeSpace(std::wstring_view rootPath, uint64_t& freeBytes, uint64_t& totalBytes)
{
    json reply;
    // Both numbers must be there; freeBytes may already be written when totalBytes fails.
    return volumeQuery(rootPath, reply, nullptr) && wire::getU64(reply, "freeBytes", freeBytes)
        && wire::getU64(reply, "totalBytes", totalBytes);
}

bool setVolumeLabel(std::wstring_view rootPath, std::wstring_view label, uint32_t* error)
{
    json reply;
    bool ok = false;
    json request{{"op", "setVolumeLabel"}, {"root", text::toUtf8(rootPath)}, {"label", text::toUtf8(label)}};
    if (!simulatorQuery(request, reply) || !wire::getBool(reply, "ok", ok)) {
        if (error != nullptr)
            *error = kErrorNotReady;
        return false;
    }
    // The starting code follows ok, and the reply's own number replaces it: a refusal with error 5
    // gives 5, one without gives kErrorGenFailure.
    uint32_t code = ok ? kErrorSuccess : kErrorGenFailure;
    wire::getU32(reply, "error", code);
    if (error != nullptr)
        *error = code;
    return ok;
}

bool volumeRootFolder(std::wstring_view rootPath, std::filesystem::path& folder)
{
    json reply;
    std::string text;
    // An answer with an empty folder counts as failure, and the caller's path stays unchanged.
    if (!volumeQuery(rootPath, reply, nullptr) || !wire::getString(reply, "folder", text) || text.empty())
        return false;
    folder = text;
    return true;
}

} // namespace nsh::device
