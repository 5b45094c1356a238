// Plain disk answers.
#include "simulator/firmware/PlainDiskFirmware.h"

#include "platform/device/DeviceErrors.h"

#include <algorithm>
#include <cstdio>

namespace nsh::simulator {

// Answers ATA, SCSI and block requests for a disk that stores no contents, building its replies
// from the identity given at construction. The one state that changes is the standby flag: the ATA
// power commands set or clear it, and CHECK POWER MODE and describe report it. The sizes given by
// IDENTIFY and READ CAPACITY and the range check on block requests all derive from the identity's
// length in bytes. A command outside the handled set is aborted on the ATA side and gets a check
// condition with sense data on the SCSI side.
PlainDiskFirmware::PlainDiskFirmware(DriveIdentity identity, FirmwareHost& host) : m_identity(std::move(identity)), m_host(host) {}

// ATA strings are space-padded and stored with the two bytes of each word swapped.
static void putAtaString(std::vector<uint8_t>& data, size_t firstWord, size_t words, const std::string& text)
{
    std::string padded = text.substr(0, words * 2);
    padded.resize(words * 2, ' ');
    // The padding above makes both indexes valid for each word. The text "AB" is stored as 42h
    // 41h, so a host that swaps the bytes of each word reads it in order.
    for (size_t i = 0; i < words; ++i) {
        data[(firstWord + i) * 2] = static_cast<uint8_t>(padded[i * 2 + 1]);
        data[(firstWord + i) * 2 + 1] = static_cast<uint8_t>(padded[i * 2]);
    }
}

static void putWord(std::vector<uint8_t>& data, size_t word, uint16_t value)
{
    data[word * 2] = static_cast<uint8_t>(value & 0xFF);
    data[word * 2 + 1] = static_cast<uint8_t>(value >> 8);
}

// ZephyrDriveFirmware takes this sector and changes bits in words 82, 83, 85 and 86, so it must
// stay at its full 512 bytes here; ataCommand cuts a copy to the host's length.
std::vector<uint8_t> PlainDiskFirmware::identifyData() const
{
    std::vector<uint8_t> data(512, 0);
    putWord(data, 0, 0x0040);
    putAtaString(data, 10, 10, m_identity.serial);
    char revision[9];
    std::snprintf(revision, sizeof revision, "%04X", m_identity.revision);
    putAtaString(data, 23, 4, revision);
    // Without a vendor there is no leading space. Vendor and product together are cut at 40
    // characters by the 20 words below.
    std::string model = m_identity.vendor.empty() ? m_identity.product : m_identity.vendor + " " + m_identity.product;
    putAtaString(data, 27, 20, model);
    putWord(data, 49, 0x0200); // LBA supported
    uint64_t sectors = m_identity.length / 512;
    // Words 60 and 61 hold a 28-bit count, so a disk beyond 268,435,455 sectors reports that
    // maximum here and its real count in words 100 to 103.
    uint32_t sectors28 = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
    putWord(data, 60, static_cast<uint16_t>(sectors28 & 0xFFFF));
    putWord(data, 61, static_cast<uint16_t>(sectors28 >> 16));
    putWord(data, 82, 0x0001); // SMART feature set
    putWord(data, 83, 0x4400); // 48-bit addresses
    putWord(data, 85, 0x0001);
    putWord(data, 86, 0x0400);
    // The lowest word goes first: 100000000h sectors put 1 in word 102 and 0 in the other three.
    for (int i = 0; i < 4; ++i)
        putWord(data, 100 + i, static_cast<uint16_t>(sectors >> (16 * i)));
    return data;
}

AtaResult PlainDiskFirmware::ataCommand(const AtaRequest& request)
{
    switch (request.taskFile.command) {
    case 0xEC: { // IDENTIFY DEVICE
        AtaResult result = AtaResult::ok();
        result.dataIn = identifyData();
        result.dataIn.resize(std::min<size_t>(result.dataIn.size(), request.dataInLength));
        return result;
    }
    case 0xE0: // STANDBY IMMEDIATE
    case 0xE2: // STANDBY
        m_standby = true;
        return AtaResult::ok();
    case 0xE1: // IDLE IMMEDIATE
    case 0xE3: // IDLE
        m_standby = false;
        return AtaResult::ok();
    case 0xE5: { // CHECK POWER MODE
        AtaResult result = AtaResult::ok();
        result.registers.sectorCount = m_standby ? 0x00 : 0xFF;
        return result;
    }
    case 0xE7: // FLUSH CACHE
    case 0xEA: // FLUSH CACHE EXT
        return AtaResult::ok();
    case 0xEF: // SET FEATURES: advanced power management on and off, write cache
        if (request.taskFile.features == 0x05 || request.taskFile.features == 0x85 || request.taskFile.features == 0x02
            || request.taskFile.features == 0x82)
            return AtaResult::ok();
        return AtaResult::aborted();
    default: // SMART logs with vendor sectors and everything else: not this drive's protocol
        return AtaResult::aborted();
    }
}

ScsiResult PlainDiskFirmware::otherScsiCommand(const ScsiRequest& request)
{
    ScsiResult result;
    // An empty command block reads as FFh, which has no case below and so ends in the check
    // condition.
    uint8_t operation = request.cdb.empty() ? 0xFF : request.cdb[0];
    switch (operation) {
    case 0x00: // TEST UNIT READY
        return result;
    case 0x12: { // INQUIRY
        std::vector<uint8_t> data(36, 0);
        data[2] = 0x05;
        data[3] = 0x02;
        // The additional length counts the bytes after byte 4, 36 - 5 = 31, and must follow any
        // change of the answer's size.
        data[4] = 31;
        std::string vendor = m_identity.vendor.substr(0, 8);
        vendor.resize(8, ' ');
        std::string product = m_identity.product.substr(0, 16);
        product.resize(16, ' ');
        char revision[5];
        std::snprintf(revision, sizeof revision, "%04X", m_identity.revision);
        std::copy(vendor.begin(), vendor.end(), data.begin() + 8);
        std::copy(product.begin(), product.end(), data.begin() + 16);
        std::copy(revision, revision + 4, data.begin() + 32);
        data.resize(std::min<size_t>(data.size(), request.dataInLength));
        result.dataIn = data;
        return result;
    }
    case 0x25: { // READ CAPACITY (10)
        std::vector<uint8_t> data(8, 0);
        // The answer holds the last block's address, not the number of blocks: 1,048,576 bytes
        // give 2047. A disk shorter than one sector gives 0 instead of wrapping below zero.
        uint64_t last = m_identity.length / 512 == 0 ? 0 : m_identity.length / 512 - 1;
        uint32_t lba = static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFF));
        for (int i = 0; i < 4; ++i)
            data[i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        data[6] = 0x02; // 512-byte blocks
        data.resize(std::min<size_t>(data.size(), request.dataInLength));
        result.dataIn = data;
        return result;
    }
    default:
        result.scsiStatus = 2;
        result.sense = fixedSense(0x05, 0x20, 0x00); // ILLEGAL REQUEST, invalid command operation code
        return result;
    }
}

BlockResult PlainDiskFirmware::blockRequest(const BlockRequest& request)
{
    BlockResult result;
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With a length of 1024, 512 bytes at offset 512 pass and 513 are refused.
    if (request.offset > m_identity.length || request.length > m_identity.length - request.offset) {
        result.error = device::kErrorSectorNotFound;
        return result;
    }
    // The plain disk keeps no contents: reads give zeros and writes are taken and dropped.
    if (request.operation == BlockOperation::Read)
        result.data.assign(request.length, 0);
    return result;
}

nlohmann::json PlainDiskFirmware::describe() const
{
    return nlohmann::json{{"model", "plain"}, {"standby", m_standby}, {"buttonHeld", m_host.buttonHeld()}};
}

} // namespace nsh::simulator
