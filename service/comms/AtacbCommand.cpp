// An ATACB command is one SCSI pass-through request: the 56-byte header in, the whole 96-byte
// buffer (header, filler, sense) out.
#include "service/comms/AtacbCommand.h"

#include "platform/device/ControlCodes.h"
#include "service/DevicePresence.h"
#include "service/comms/CommandSector.h"

// Lays out a 12-byte command block from a task file and sends it in one pass-through request. A
// null data pointer settles the direction byte, the length field and the buffer's transfer length
// together, so they cannot disagree.
std::array<uint8_t, 12> AtacbCommand::block(const AtacbTaskFile& t, bool withData)
{
    uint32_t length = withData ? kDataLength : 0;
    // With data, 512 is 0200h, so the two length bytes are 02h and 00h.
    return {kOperationCode, static_cast<uint8_t>(withData ? kDataFromDrive : 0x00), 0x00,
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), t.features, t.sectorCount, t.lbaLow,
            t.lbaMid, t.lbaHigh, t.device, t.command};
}

bool sendAtacbCommand(OpenedDevice& device, const AtacbTaskFile& taskFile, uint8_t* data)
{
    bool withData = data != nullptr;
    std::array<uint8_t, 12> cdb = AtacbCommand::block(taskFile, withData);
    PassThroughBuffer buffer;
    buffer.prepare(cdb.data(), static_cast<uint8_t>(cdb.size()), withData, data, withData ? AtacbCommand::kDataLength : 0,
                   PassThroughBuffer::kAtacbTimeOut);
    uint32_t returned = 0;
    uint32_t error = 0;
    bool ok = device.control(nsh::device::kIoctlScsiPassThroughDirect, buffer.bytes.data(), PassThroughBuffer::kHeaderSize,
                             buffer.bytes.data(), PassThroughBuffer::kSize, &returned, &error);
    // prepare set the status byte to 0, so an answer shorter than the header must not be taken for
    // a good status.
    return ok && returned >= PassThroughBuffer::kHeaderSize && buffer.scsiStatus() == 0;
}
