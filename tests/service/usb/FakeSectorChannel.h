// A drive's disk as the USB protocols see it, in the test's process: it records every SCSI
// pass-through request (header, command block, data sent) and answers each as the test says:
// failed, a SCSI status, data written into the caller's buffer, a transfer length.
#pragma once

#include "platform/device/ControlCodes.h"
#include "service/DevicePresence.h"

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace usbtest {

struct PassThroughRequest {
    uint32_t code = 0;
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    std::vector<uint8_t> header; // the input bytes as they arrived
    std::vector<uint8_t> cdb;
    bool dataIn = false;
    uint32_t length = 0;
    uint32_t timeOut = 0;
    std::vector<uint8_t> dataOut;
};

struct PassThroughReply {
    bool ok = true;
    uint8_t scsiStatus = 0;
    std::optional<std::vector<uint8_t>> data; // written into the caller's buffer (data-in)
    std::optional<uint32_t> moved;            // the DataTransferLength returned; default: the request's
};

class FakeSectorChannel : public OpenedDevice {
public:
    std::vector<PassThroughRequest> requests;
    std::function<PassThroughReply(const PassThroughRequest&)> reply = [](const PassThroughRequest&) {
        return PassThroughReply{};
    };

    bool control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                 uint32_t* error) override
    {
        namespace spt = nsh::device::spt;
        const auto* bytes = static_cast<const uint8_t*>(in);
        PassThroughRequest r;
        r.code = code;
        r.inSize = inSize;
        r.outSize = outSize;
        r.header.assign(bytes, bytes + inSize);
        r.cdb.assign(bytes + spt::kCdb, bytes + spt::kCdb + bytes[spt::kCdbLength]);
        r.dataIn = bytes[spt::kDataIn] == spt::kDataInFlag;
        std::memcpy(&r.length, bytes + spt::kDataTransferLength, 4);
        std::memcpy(&r.timeOut, bytes + spt::kTimeOutValue, 4);
        uint64_t pointer = 0;
        std::memcpy(&pointer, bytes + spt::kDataBuffer, 8);
        auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pointer));
        if (!r.dataIn && data != nullptr)
            r.dataOut.assign(data, data + r.length);
        requests.push_back(r);

        PassThroughReply answer = reply(r);
        if (answer.data && data != nullptr)
            std::memcpy(data, answer.data->data(), std::min<size_t>(answer.data->size(), r.length));
        auto* head = static_cast<uint8_t*>(out);
        if (head != in)
            std::memcpy(head, in, std::min(inSize, outSize));
        head[spt::kScsiStatus] = answer.scsiStatus;
        uint32_t moved = answer.moved.value_or(r.length);
        std::memcpy(head + spt::kDataTransferLength, &moved, 4);
        if (returned != nullptr)
            *returned = spt::kHeaderSize;
        if (error != nullptr)
            *error = answer.ok ? 0 : 1117;
        return answer.ok;
    }
};

// An answer sector: "NEMRO000", 'R', 0, the group, status 0; the rest zero.
inline std::vector<uint8_t> answerSector(uint8_t group)
{
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data(), "NEMRO000", 8);
    s[8] = 'R';
    s[10] = group;
    return s;
}

} // namespace usbtest
