// The command sector travels as one SMART log sector in each direction, through the SCSI
// pass-through request of the drive's disk.
#include "service/comms/CommandSector.h"

#include "platform/device/ControlCodes.h"
#include "service/DevicePresence.h"

#include <algorithm>
#include <cstring>

namespace spt = nsh::device::spt;

namespace {

constexpr char kSignatureText[] = "NEMRO000";

char asciiUpper(uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
}

// One transfer of a 512-byte sector (or none) with the given command block.
struct Transfer {
    bool ok = false;
    uint8_t scsiStatus = 0;
    uint32_t moved = 0;
};

Transfer transferSector(OpenedDevice& device, PassThroughBuffer& buffer, const std::array<uint8_t, 12>& cdb, bool read,
                        uint8_t* sector, uint32_t length, bool last = false)
{
    Transfer result;
    if (length != 0 && sector == nullptr)
        return result;
    buffer.prepare(cdb.data(), static_cast<uint8_t>(cdb.size()), read, sector, length, PassThroughBuffer::kSectorTimeOut);
    uint32_t returned = 0;
    uint32_t error = 0;
    auto request = last ? &OpenedDevice::lastControl : &OpenedDevice::control;
    result.ok = (device.*request)(nsh::device::kIoctlScsiPassThroughDirect, buffer.bytes.data(), PassThroughBuffer::kSize,
                                  buffer.bytes.data(), PassThroughBuffer::kSize, &returned, &error);
    // The header comes back in full or not at all: a shorter answer tells nothing of the status.
    if (result.ok && returned < PassThroughBuffer::kHeaderSize)
        result.ok = false;
    result.scsiStatus = buffer.scsiStatus();
    result.moved = buffer.dataTransferLength();
    return result;
}

} // namespace

CommandSector CommandSector::request(CommandGroup group, uint8_t subCommand)
{
    CommandSector sector;
    std::memcpy(sector.m_bytes.data() + kSignature, kSignatureText, kSignatureLength);
    sector.m_bytes[kDirection] = kWrite;
    sector.m_bytes[kGroup] = static_cast<uint8_t>(group);
    sector.m_bytes[kSubCommand] = subCommand;
    return sector;
}

bool CommandSector::isValidAnswerTo(CommandGroup expected) const
{
    if (m_bytes[kDirection] != kRead || m_bytes[kStatus] != 0 || m_bytes[kReserved] != 0
        || m_bytes[kGroup] != static_cast<uint8_t>(expected))
        return false;
    for (size_t i = 0; i < kSignatureLength; ++i)
        if (asciiUpper(m_bytes[kSignature + i]) != kSignatureText[i])
            return false;
    return true;
}

uint16_t CommandSector::word(size_t offset) const
{
    return static_cast<uint16_t>((m_bytes.at(offset) << 8) | m_bytes.at(offset + 1));
}

std::string CommandSector::text(size_t offset, size_t length) const
{
    if (offset >= kSize)
        return {};
    length = std::min(length, kSize - offset);
    const auto* begin = m_bytes.data() + offset;
    const auto* end = std::find(begin, begin + length, 0);
    return std::string(begin, end);
}

void CommandSector::setText(size_t offset, size_t length, const std::string& text)
{
    if (offset >= kSize)
        return;
    length = std::min(length, kSize - offset);
    std::fill_n(m_bytes.data() + offset, length, 0);
    std::memcpy(m_bytes.data() + offset, text.data(), std::min(length, text.size()));
}

std::array<uint8_t, 12> commandSectorCdb(CdbForm form, bool read)
{
    // SMART (B0h) WRITE LOG (D6h, PIO data-out) or READ LOG (D5h, PIO data-in) of one sector at
    // log address 0, with the SMART signature 4Fh/C2h in LBA mid and high. Byte 2 holds
    // OFF_LINE (3 in the Usb3 form), CK_COND 0, T_DIR (1 for a read), BYT_BLOK 1, T_LENGTH 2.
    bool usb3 = form == CdbForm::Usb3;
    uint8_t flags = static_cast<uint8_t>((usb3 ? 0xC0 : 0x00) | (read ? 0x08 : 0x00) | 0x06);
    return {0xA1, static_cast<uint8_t>(read ? 0x08 : 0x0A), flags, static_cast<uint8_t>(read ? 0xD5 : 0xD6), 0x01, 0x00,
            0x4F, 0xC2, static_cast<uint8_t>(usb3 ? 0x4F : 0xA0), 0xB0, 0x00, 0x00};
}

void PassThroughBuffer::prepare(const uint8_t* cdb, uint8_t cdbLength, bool dataIn, uint8_t* data, uint32_t length,
                                uint32_t timeOutSeconds)
{
    auto putU16 = [this](uint32_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); };
    auto putU32 = [this](uint32_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    putU16(spt::kLength, static_cast<uint16_t>(kHeaderSize));
    bytes[spt::kScsiStatus] = 0;
    bytes[spt::kCdbLength] = cdbLength;
    bytes[spt::kSenseInfoLength] = kSenseLength;
    bytes[spt::kDataIn] = dataIn ? spt::kDataInFlag : spt::kDataOut;
    putU32(spt::kDataTransferLength, length);
    putU32(spt::kTimeOutValue, timeOutSeconds);
    uint64_t pointer = reinterpret_cast<uintptr_t>(data);
    std::memcpy(bytes.data() + spt::kDataBuffer, &pointer, sizeof pointer);
    putU32(spt::kSenseInfoOffset, kSenseOffset);
    std::fill_n(bytes.data() + spt::kCdb, 16, 0);
    std::memcpy(bytes.data() + spt::kCdb, cdb, std::min<size_t>(cdbLength, 16));
}

uint8_t PassThroughBuffer::scsiStatus() const
{
    return bytes[spt::kScsiStatus];
}

uint32_t PassThroughBuffer::dataTransferLength() const
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + spt::kDataTransferLength, 4);
    return v;
}

bool sendCommandSector(OpenedDevice& device, PassThroughBuffer& buffer, uint32_t length, bool readFlag, uint8_t* sector)
{
    if (length != 0 && sector == nullptr)
        return false;
    return transferSector(device, buffer, commandSectorCdb(CdbForm::Combo, readFlag), readFlag, sector, length).ok;
}

std::optional<CommandSector> exchangeCommandSector(OpenedDevice& device, CdbForm form, const CommandSector& request,
                                                   bool lastOnDevice)
{
    CommandSector outgoing = request;
    PassThroughBuffer buffer;
    // A write the bridge never took (the call failed, or less than the sector went) leaves the
    // answer to an earlier command waiting in the bridge, which would pass every check below: the
    // exchange fails. A sector the bridge took but the drive refused still has its own answer.
    Transfer write = transferSector(device, buffer, commandSectorCdb(form, false), false, outgoing.data(),
                                    CommandSector::kSize);
    if (!write.ok || write.moved < CommandSector::kSize)
        return std::nullopt;

    // The answer sector starts zeroed, so that nothing left in it can pass for an answer.
    PassThroughBuffer readBuffer;
    CommandSector answer;
    Transfer read = transferSector(device, readBuffer, commandSectorCdb(form, true), true, answer.data(),
                                   CommandSector::kSize, lastOnDevice);
    if (!read.ok || read.scsiStatus != 0 || read.moved < CommandSector::kSize)
        return std::nullopt;
    if (!answer.isValidAnswerTo(request.group()))
        return std::nullopt;
    return answer;
}

namespace {

std::optional<uint8_t> statusFlags(OpenedDevice& device, CdbForm form)
{
    std::optional<CommandSector> answer = exchangeCommandSector(device, form, CommandSector::request(CommandGroup::Status));
    if (!answer)
        return std::nullopt;
    return (*answer)[CommandSector::kStatusFlags];
}

} // namespace

bool matchesBridgeFlagsV5(OpenedDevice& device, bool wantButton)
{
    std::optional<uint8_t> flags = statusFlags(device, CdbForm::Usb3);
    if (!flags || (*flags & StatusFlags::kEcoSupported) == 0)
        return false;
    return ((*flags & StatusFlags::kButton) != 0) == wantButton;
}

bool matchesBridgeFlagsV6(OpenedDevice& device, bool wantButton)
{
    std::optional<uint8_t> flags = statusFlags(device, CdbForm::Combo);
    if (!flags || (*flags & StatusFlags::kEcoSupported) == 0)
        return false;
    if ((*flags & StatusFlags::kButton) == 0)
        return !wantButton;
    return wantButton && (*flags & StatusFlags::kModel) == 0;
}
