// A k7 channel on the bridge chip's vendor SCSI command (E4h), without the filter driver: a command
// with a payload goes out as an exchange block and its answer's head comes back in the sense
// data; a command without one names itself in the command block and comes back as the answer
// block. Like the driver, it never sends a payload both ways. The transfer itself is the caller's:
// the firmware model in process, or a disk of the running machine through platform/device.
#pragma once

#include "service/comms/CommsCapableDevice.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace k7test {

struct VendorTransfer {
    std::array<uint8_t, 10> cdb{};
    bool dataIn = false;
    std::vector<uint8_t> data; // out: the block sent; in: sized for the answer, cut to what came
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;
};

class K7VendorScsiChannel : public calsemi::CommsCapableDevice {
public:
    // SEND carries one transfer; false when the transport failed.
    using Send = std::function<bool(VendorTransfer&)>;
    explicit K7VendorScsiChannel(Send send) : m_send(std::move(send)) {}

    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override;
    uint32_t diskInfoMethod() override { return TELMU_METHOD_OFF; }
    uint32_t diskState() override { return TELMU_STATE_NORMAL; }
    // The chip's de-authorise command; no volumes are dismounted on this channel.
    bool deauthenticate(uint32_t& state) override;
    bool mount() override { return true; }
    uint64_t capacitySectors() override { return 0; }

private:
    Send m_send;
};

// The channel on the disk at DISK_PATH of the machine under NSH_ROOT, each transfer on a handle
// opened for it.
std::unique_ptr<K7VendorScsiChannel> vendorScsiChannelOnDisk(const std::wstring& diskPath);

} // namespace k7test
