// The machine a machine file describes: its settings, console session, drives with their media,
// and the faults injected from the start.
#pragma once

#include "simulator/machine/DeviceProperties.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nsh::simulator {

enum class Bus { Usb, FireWire, Esata, Internal, Floppy };

const char* busName(Bus bus);

struct PartitionDescription {
    uint64_t length = 0;        // 0: the rest of the disk
    std::string fileSystem;     // "NTFS", "FAT32", "exFAT"; empty for a raw partition
    std::string label;
    std::optional<uint64_t> freeBytes; // default: the partition's length
    char letter = 0;            // a letter asked for; 0 gives the lowest free one
    // Set by a partitioning tool: where the partition starts (else right after the one before),
    // its kind ("msr", the reserved partition of a GPT disk, has no volume), and a volume that
    // waits for its letter to be assigned.
    std::optional<uint64_t> offset;
    std::string kind;
    bool noLetter = false;
};

struct MediaDescription {
    uint64_t length = 0;
    std::string style = "MBR"; // "MBR" or "GPT"
    std::vector<PartitionDescription> partitions;
};

// A k7 drive's capabilities and RAID record as its firmware answers it.
struct K7CapabilitiesDescription {
    uint32_t flags = 0x03; // 01h button, 02h encryption, 04h fingerprint reader
    uint16_t raidModeSelected = 0;
    uint16_t raidModeUsed = 0;
    uint64_t raid0Start = 0;
    std::optional<uint64_t> raid0Size; // sectors; default: the whole disk
    uint64_t raid1Start = 0;
    uint64_t raid1Size = 0;
};

// The controller an eSATA disk hangs on, as the device installer sees its node: the hardware id
// (its instance id is made from it), its driver's service, its setup class and its maker. A
// controller whose hardware id carries the bridge mark "eSATA-2" names the disks behind it with
// the mark.
struct ControllerDescription {
    std::string hardwareId;
    std::string service = "msahci";
    std::string setupClass = "hdc";
    std::string manufacturer = "(Standard SATA AHCI controller)";
    bool carriesBridgeMark() const;
};

struct DriveDescription {
    std::string name;
    Bus bus = Bus::Usb;
    bool plugged = true;  // attached when the machine starts
    bool system = false;  // the system disk: its first volume is C:
    uint16_t vendorId = 0; // USB only
    uint16_t productId = 0;
    uint16_t revision = 0x0100;
    std::string serial;
    bool composite = false; // USB: a composite device, the disk on interface 0
    bool hid = false;       // USB: a HID interface beside the disk (makes the device composite)
    std::string vendor;     // the disk's vendor text ("Nemro")
    std::string product;    // the disk's product text; for FireWire the SBP2 model segment
    std::string friendlyName; // empty: built from vendor, product and bus
    std::string firmware = "plain";
    bool button = false;
    // The transports the drive's controller port lets through: "sector" (reads, writes, verify),
    // "scsi", "ata", "ide" pass-through, "smart", "miniport"; all of them by default.
    std::vector<std::string> transports = allTransports();
    // eSATA: the controller the disk hangs on; empty: the machine's own eSATA controller.
    std::optional<ControllerDescription> controller;
    // What GetDriveType says of its volumes: "fixed", "removable", "cdrom" (one volume of the whole
    // media, a CD-ROM device instead of a disk) or "network" (a mapped share: a letter and no
    // device); empty: removable for a floppy, else fixed.
    std::string driveType;
    bool isCdRom() const { return driveType == "cdrom"; }
    bool isNetwork() const { return driveType == "network"; }
    // The media is one volume, not partitions.
    bool wholeMedia() const { return bus == Bus::Floppy || isCdRom() || isNetwork(); }
    // k7 drives: the cipher key as 32 hexadecimal digits; empty is the setting's default key.
    std::string cipherKey;
    // k7 drives: the capabilities record; empty keeps the drive's own (button and encryption,
    // RAID 0 over the whole disk), and a given one holds over what the drive's state file says.
    std::optional<K7CapabilitiesDescription> k7Capabilities;
    // Device properties ("UpperFilters" ...) and device-key values ("TELMU_METHOD" ...) of the
    // disk, taken at attach for each name the device has no value of yet.
    std::vector<std::pair<std::string, DeviceValue>> deviceProperties;
    std::vector<std::pair<std::string, DeviceValue>> deviceKeyValues;
    MediaDescription media;

    static std::vector<std::string> allTransports() { return {"sector", "scsi", "ata", "ide", "smart", "miniport"}; }
};

struct SessionDescription {
    uint32_t id = 1;
    std::string userName;        // empty: the account name of the uid
    std::optional<uint32_t> uid; // empty: the owner of NSH_ROOT (or the simulator's own user)
    std::string state = "active";
    // The console user is a member of the administrators: a program of that user that asks to
    // run elevated (the system's partitioning and format tools) is granted it while the session
    // is active. Nobody else's program is ever elevated.
    bool administrator = false;
    // The session's X display (":N"), as a desktop's session manager publishes it for the programs
    // started in the session; empty: the session has none.
    std::string display;
};

// What a fault hook does. An error fails the call where it enters the machine (after the delay);
// the others act at the bottom of the drive's stack, where its firmware answers: a short answer
// keeps only `bytes` bytes of the data read, a corrupted one has its data bytes inverted from
// byte `bytes` on, a time-out loses the answer after the request's own time-out, and a removal
// takes the drive away while the command runs.
enum class FaultKind { Error, Short, Corrupt, Timeout, Remove };

const char* faultKindName(FaultKind kind);

// A fault hook: the matching calls fail as its kind says, for a number of calls (or for ever). An
// empty drive matches every drive; an empty call every call.
struct Fault {
    std::string drive;
    std::string call; // "open", "control", "read", "write", "interfaces", "node", "volumeInformation", "logicalDrives"
    std::optional<uint32_t> code; // control calls: only this control code
    FaultKind kind = FaultKind::Error;
    uint32_t error = 0;           // errors: 0 for no failure, only the delay
    uint32_t bytes = 0;           // short and corrupted answers
    uint32_t delayMs = 0;
    int times = -1;               // -1: every matching call
    std::string firmware;         // a fault hook of the drive's firmware model, by name, for times commands
};

struct MachineDescription {
    std::string windowsVersion = "6.1";
    std::string ansiCodePage = "1252";
    SessionDescription session;
    std::vector<DriveDescription> drives;
    std::vector<Fault> faults;
    std::vector<std::string> inUse; // drives whose volumes have files open from the start
    // Kernel drivers whose service entry the machine has from the start (as their packages'
    // installation writes it), by service name: "TELMUDRV_x64".
    std::vector<std::string> installedDrivers;
};

} // namespace nsh::simulator
