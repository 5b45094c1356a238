// What the information panel shows, as plain functions the window only displays: the capacity
// and volume figures, the generic models whose name cannot change, the general texts and the
// encryption texts. A typed name is checked with the shared entry rules (app/NSHEntryRules.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class NSHDevice;

// The disk size in decimal units followed by " *" ("1TB *"), and the formatted capacity in binary
// units with two decimals from megabytes on ("931.51GB").
std::string diskSizeText(uint64_t size);
std::string formattedCapacityText(uint64_t size);

struct NSHVolumeTexts {
    std::string available;
    std::string used;
};
// Free and used space from the disk size and the free bytes of its volumes; "N/A" for both when
// nothing is free. The used space is never below zero: volumes that report more free bytes than
// the disk holds show 0 used.
NSHVolumeTexts volumeTexts(uint64_t size, uint64_t freeBytes);

// The free bytes of the volumes of the disk with that number, summed in the order the machine
// lists them; a volume that cannot be opened ends the sum, one without a letter adds nothing.
uint64_t freeBytesOfDisk(int32_t diskNumber);
// What the panel's volume reads call: freeBytesOfDisk, or the reader a test puts in its place
// (nullptr puts it back). Workers call it.
using NSHFreeBytesReader = std::function<uint64_t(int32_t diskNumber)>;
void setFreeBytesReader(NSHFreeBytesReader reader);
uint64_t readFreeBytesOfDisk(int32_t diskNumber);

// The seven model texts of drives whose name is not theirs to change (exact, case-sensitive).
bool isGenericModel(const std::string& model);
// The serial number without its "&" characters, and the connection text in upper case.
std::string serialForDisplay(const std::string& serial);
std::string connectionForDisplay(const std::string& connection);

// The drive has the three features of hardware encryption, so the panel shows its Encryption box.
bool hasEncryptionBox(const NSHDevice& device);

struct NSHEncryptionTexts {
    std::string encryption;
    std::string state;
    bool stateEnabled = true;
};
NSHEncryptionTexts encryptionTexts(bool encryptionEnabled, bool locked);
std::string lockStateText(bool locked);
