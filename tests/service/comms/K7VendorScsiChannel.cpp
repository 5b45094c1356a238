/*
 * Turns a k7 request into a single vendor SCSI transfer and its result back into an answer of a
 * four-byte head plus payload. The request's length picks the direction: over four bytes it is
 * written as a signed 512-byte block, otherwise the head goes in the command block and an answer
 * block is read. De-authorising is one such short request. The transfer is a callback, and
 * vendorScsiChannelOnDisk supplies one that uses SCSI pass-through.
 */
#include "service/comms/K7VendorScsiChannel.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceHandle.h"
#include "service/comms/CommandSector.h"

#include <algorithm>
#include <cstring>

namespace k7test {

namespace {

constexpr uint8_t kVendorCommand = 0xE4;
constexpr char kSignature[8] = {'e', 'S', 'A', 'T', 'A', '-', 'A', 'A'};
constexpr size_t kBlockSize = 512;
// The signature fills bytes 0 to 7, the head 10 to 13 and the length 14 and 15. The payload starts
// at 16, which leaves 512 - 16 = 496 bytes for it.
constexpr size_t kMethod = 8, kHead = 10, kLength = 14, kPayload = 16;
constexpr size_t kMaxPayload = 496;
constexpr size_t kSenseHead = 3;
constexpr uint8_t kChipClass = 0x30, kChipDeauthorise = 0x20;

} // namespace

bool K7VendorScsiChannel::sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer,
                                      uint32_t answerLength, uint32_t& returned)
{
    // The test for less than 4 must come first, since the unsigned subtraction after it would
    // wrap. A request and an answer that both exceed their heads are refused.
    if (requestLength < 4 || requestLength - 4 > kMaxPayload || answerLength < 4 || (requestLength > 4 && answerLength > 4))
        return false;
    VendorTransfer transfer;
    transfer.cdb[0] = kVendorCommand;
    if (requestLength > 4) {
        transfer.data.assign(kBlockSize, 0);
        std::memcpy(transfer.data.data(), kSignature, sizeof kSignature);
        transfer.data[kMethod] = 'V';
        transfer.data[kMethod + 1] = 'S';
        std::memcpy(transfer.data.data() + kHead, request, 4);
        transfer.data[kHead + 1] = 0;
        uint32_t length = requestLength - 4;
        // Low byte first: a payload of 496 (0x01F0) is stored as F0, 01.
        transfer.data[kLength] = uint8_t(length);
        transfer.data[kLength + 1] = uint8_t(length >> 8);
        std::memcpy(transfer.data.data() + kPayload, request + 4, length);
        // The answer's head travels in the sense data's information bytes.
        if (!m_send(transfer) || transfer.sense.size() < kSenseHead + 4)
            return false;
        std::memcpy(answer, transfer.sense.data() + kSenseHead, 4);
        returned = 4;
        return true;
    }
    transfer.dataIn = true;
    transfer.cdb[2] = request[0];
    transfer.cdb[3] = request[2];
    transfer.cdb[4] = request[3];
    transfer.data.assign(kBlockSize, 0);
    if (!m_send(transfer) || transfer.scsiStatus != 0 || transfer.data.size() < kPayload
        || std::memcmp(transfer.data.data(), kSignature, sizeof kSignature) != 0)
        return false;
    size_t length = size_t(transfer.data[kLength]) | size_t(transfer.data[kLength + 1]) << 8;
    if (length > kMaxPayload)
        return false;
    // The shortest limit wins: a stated length of 64 with an eight-byte answer buffer copies 4
    // bytes and returns 8. Neither subtraction can wrap, as both sizes were checked above.
    length = std::min({length, transfer.data.size() - kPayload, size_t(answerLength - 4)});
    std::memcpy(answer, transfer.data.data() + kHead, 4);
    std::memcpy(answer + 4, transfer.data.data() + kPayload, length);
    returned = uint32_t(4 + length);
    return true;
}

bool K7VendorScsiChannel::deauthenticate(uint32_t& state)
{
    uint8_t request[4] = {kChipClass, 0, kChipDeauthorise, 0};
    uint8_t answer[8] = {};
    uint32_t returned = 0;
    // Four bytes select the reading path. Byte 1 of the answer's head must be zero for success;
    // otherwise state is left alone.
    if (!sendReceive(request, 4, answer, sizeof answer, returned) || returned < 4 || answer[1] != 0)
        return false;
    state = TELMU_STATE_UNAUTH;
    return true;
}

std::unique_ptr<K7VendorScsiChannel> vendorScsiChannelOnDisk(const std::wstring& diskPath)
{
    // The path is captured by value, so the channel doesn't depend on the caller's string.
    return std::make_unique<K7VendorScsiChannel>([diskPath](VendorTransfer& transfer) {
        using namespace nsh::device;
        DeviceHandle disk = DeviceHandle::open(diskPath, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite);
        if (!disk.isValid())
            return false;
        PassThroughBuffer buffer;
        buffer.prepare(transfer.cdb.data(), uint8_t(transfer.cdb.size()), transfer.dataIn, transfer.data.data(),
                       uint32_t(transfer.data.size()), PassThroughBuffer::kSectorTimeOut);
        uint32_t returned = 0;
        if (!disk.control(kIoctlScsiPassThroughDirect, buffer.bytes.data(), PassThroughBuffer::kSize,
                          buffer.bytes.data(), PassThroughBuffer::kSize, &returned))
            return false;
        transfer.scsiStatus = buffer.scsiStatus();
        // Cutting the data to what arrived lets sendReceive reject a block too short for its
        // header.
        if (transfer.dataIn)
            transfer.data.resize(std::min<size_t>(transfer.data.size(), buffer.dataTransferLength()));
        // Without this test the range could end before it begins. Sense stays empty then, and a
        // command with a payload fails.
        if (returned > PassThroughBuffer::kSenseOffset)
            transfer.sense.assign(buffer.bytes.begin() + PassThroughBuffer::kSenseOffset, buffer.bytes.begin() + returned);
        return true;
    });
}

} // namespace k7test
