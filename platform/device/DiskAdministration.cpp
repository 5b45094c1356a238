// Disk administration requests: each on a connection of its own and sent once.
#include "platform/device/DiskAdministration.h"

#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"

#include <atomic>

namespace nsh::device {

using nlohmann::json;

namespace {

// Disk requests are built as JSON and go through administer, which opens a new connection, asks
// for elevation on it when g_elevated is set, sends the request and checks the answer. Unlike
// simulatorQuery, nothing here tries again, since a repeated clean or format could act twice. The
// calls share no state but g_elevated. When one returns false, error holds a text and the outputs
// may be partly filled.
constexpr size_t kMaxPartitions = 128;

// Set by runElevated and cleared nowhere, so it holds for the rest of the process; atomic because
// requests read it without a lock.
std::atomic<bool> g_elevated{false};

// The machine's answer REPLY read: its "ok", and its refusal's text in error.
bool answered(const json& reply, std::string& error)
{
    bool ok = false;
    // An answer without a readable "ok" counts as a failure, although the machine may have carried
    // the request out.
    if (!wire::getBool(reply, "ok", ok)) {
        error = "the machine's answer cannot be read";
        return false;
    }
    if (!ok) {
        if (!wire::getString(reply, "message", error))
            error = "the machine refused the request";
        error = error.substr(0, 512);
    }
    return ok;
}

bool connectTo(SimulatorConnection& connection, std::string& error)
{
    if (connection.connect())
        return true;
    error = "the machine cannot be reached";
    return false;
}

// Asks the machine for the elevation on the connection; the grant lasts as long as it.
bool askElevation(SimulatorConnection& connection, std::string& error)
{
    json reply;
    if (!connection.request(json{{"op", "elevate"}}, reply)) {
        error = "the machine did not answer";
        return false;
    }
    return answered(reply, error);
}

// A connection to the machine, elevated first when the process runs elevated; false with the
// reason in error.
bool connectAs(SimulatorConnection& connection, std::string& error)
{
    // The order matters: a refused elevation ends the call here, so the request that needed it is
    // never sent.
    return connectTo(connection, error) && (!g_elevated || askElevation(connection, error));
}

// Takes the request by value to add the disk path to its own copy. The connection is local, so it
// closes on return and the elevation ends with it.
bool administer(json request, json& reply, std::string& error, const std::string& diskPath = {})
{
    if (!diskPath.empty())
        request["diskPath"] = diskPath;
    SimulatorConnection connection;
    if (!connectAs(connection, error))
        return false;
    // When the exchange breaks here the machine may already have made the change, so a caller
    // should read the layout again before repeating it.
    if (!connection.request(request, reply)) {
        error = "the machine did not answer";
        return false;
    }
    return answered(reply, error);
}

// Every field must be present: a partition without a file system or letter has to send empty
// strings, not leave the keys out.
bool readPartition(const json& entry, PartitionLayout& partition)
{
    return entry.is_object() && wire::getU32(entry, "number", partition.number) && wire::getU64(entry, "offset", partition.offset)
        && wire::getU64(entry, "length", partition.length) && wire::getString(entry, "kind", partition.kind)
        && wire::getString(entry, "fileSystem", partition.fileSystem) && wire::getString(entry, "label", partition.label)
        && wire::getString(entry, "letter", partition.letter);
}

} // namespace

bool runElevated(std::string& error)
{
    // Set before asking and kept after a refusal, so later requests ask again and fail for as long
    // as the machine refuses.
    g_elevated = true;
    SimulatorConnection connection;
    return connectAs(connection, error);
}

bool elevationWouldBeGranted(std::string& error)
{
    // Calls askElevation directly, so g_elevated is neither consulted nor changed.
    SimulatorConnection connection;
    return connectTo(connection, error) && askElevation(connection, error);
}

bool rescanDisks(std::string& error)
{
    json reply;
    return administer(json{{"op", "diskRescan"}}, reply, error);
}

bool diskLayout(uint32_t disk, DiskLayout& layout, std::string& error, const std::string& diskPath)
{
    json reply;
    if (!administer(json{{"op", "diskLayout"}, {"disk", disk}}, reply, error, diskPath))
        return false;
    // Reset only after the machine has agreed, so a refused request leaves the caller's layout as
    // it was, while an unreadable answer leaves it partly filled.
    layout = DiskLayout{};
    // The key is looked for first because operator[] on a non-const json object would insert a
    // missing one as null.
    const json* partitions = reply.contains("partitions") ? &reply["partitions"] : nullptr;
    // A list of 128 partitions passes; 129 make the whole layout unreadable.
    if (!wire::getU32(reply, "disk", layout.number) || !wire::getU64(reply, "length", layout.length)
        || !wire::getString(reply, "style", layout.style) || !wire::getBool(reply, "system", layout.system)
        || partitions == nullptr || !partitions->is_array() || partitions->size() > kMaxPartitions) {
        error = "the machine's layout cannot be read";
        return false;
    }
    for (const auto& entry : *partitions) {
        PartitionLayout partition;
        // One bad entry fails the call, so a caller does not take a list with a gap for the whole
        // disk.
        if (!readPartition(entry, partition)) {
            error = "the machine's layout cannot be read";
            return false;
        }
        layout.partitions.push_back(partition);
    }
    return true;
}

bool cleanDisk(uint32_t disk, std::string& error, const std::string& diskPath)
{
    json reply;
    return administer(json{{"op", "diskClean"}, {"disk", disk}}, reply, error, diskPath);
}

bool setPartitionStyle(uint32_t disk, const std::string& style, std::string& error, const std::string& diskPath)
{
    json reply;
    return administer(json{{"op", "diskConvert"}, {"disk", disk}, {"style", style}}, reply, error, diskPath);
}

bool createPartition(uint32_t disk, const std::string& kind, uint64_t offset, uint64_t length, uint32_t& number,
                     std::string& error, const std::string& diskPath)
{
    json reply;
    if (!administer(json{{"op", "diskCreatePartition"}, {"disk", disk}, {"kind", kind}, {"offset", offset}, {"length", length}},
                    reply, error, diskPath))
        return false;
    // False here does not mean that nothing happened: the machine has already answered ok, so the
    // partition may exist without its number being known.
    if (!wire::getU32(reply, "partition", number)) {
        error = "the machine's answer cannot be read";
        return false;
    }
    return true;
}

bool formatPartition(uint32_t disk, uint32_t partition, const std::string& fileSystem, const std::string& label,
                     std::string& error, const std::string& diskPath)
{
    json reply;
    return administer(json{{"op", "diskFormatPartition"}, {"disk", disk}, {"partition", partition},
                           {"fileSystem", fileSystem}, {"label", label}},
                      reply, error, diskPath);
}

bool assignDriveLetter(uint32_t disk, uint32_t partition, const std::string& wanted, std::string& letter,
                       std::string& error, const std::string& diskPath)
{
    json reply;
    if (!administer(json{{"op", "diskAssign"}, {"disk", disk}, {"partition", partition}, {"letter", wanted}}, reply, error,
                    diskPath))
        return false;
    // Exactly one byte is accepted: "F" passes, "" and "F:" do not. The machine may have assigned
    // the letter even when this check fails.
    if (!wire::getString(reply, "letter", letter) || letter.size() != 1) {
        error = "the machine's answer cannot be read";
        return false;
    }
    return true;
}

bool formatVolume(const std::string& letter, const std::string& fileSystem, const std::string& label, std::string& error,
                  const std::string& diskPath)
{
    json reply;
    return administer(json{{"op", "volumeFormat"}, {"letter", letter}, {"fileSystem", fileSystem}, {"label", label}}, reply,
                      error, diskPath);
}

} // namespace nsh::device
