// The eSATA bridge chip in front of a drive: it finds the 512-byte "eSATA-AA" exchange block in the
// storage requests each access method uses (verify patterns, the mailbox sector, SMART log 0xA4,
// SMART attributes, the vendor SCSI command 0xE4), answers its own commands (identification, state
// query, de-authorise) and hands every other command to the drive behind it. The R_V methods are
// heard only after the knock. Ordinary sectors are the disk's data.
#pragma once

#include "simulator/firmware/DriveFirmware.h"
#include "simulator/firmware/EsataDriveInterface.h"

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nsh::simulator {

// The request kinds that carry the block, as the chip tells them apart.
enum class EsataTransport { Mailbox, VerifyBytes, AtaPassThrough, IdePassThrough, SmartMiniport, SmartIoctl, VendorScsi };
const char* transportName(EsataTransport transport);

// Faults the chip can be told to show; counts run down as they are used, -1 is for ever.
struct EsataChipFaults {
    int busy = 0;               // answers with sts 0x0A
    uint8_t redoStatus = 0;     // 8, 9, 0x0B or 0x0C
    int redoCount = 0;
    int badSignature = 0;       // answers without the signature
    int oversizeAnswer = 0;     // answers whose payload length reads 497
    int transferErrors = 0;     // transfers that fail with a device error
    int noSense = 0;            // vendor commands with payload answered without sense data
};

// One exchange block the chip received.
struct EsataRequestSeen {
    EsataTransport transport;
    std::array<uint8_t, 2> methodCode;
    uint8_t cmd, sts, idx, val;
    std::vector<uint8_t> payload;
};

class EsataBridgeChip : public DriveFirmware {
public:
    EsataBridgeChip(EsataDrive& drive, uint64_t length);

    // Tells the chip which kind of request the next ATA command arrives by (the port knows).
    void setTransport(EsataTransport transport) { m_transport = transport; }

    AtaResult ataCommand(const AtaRequest& request) override;
    ScsiResult otherScsiCommand(const ScsiRequest& request) override;
    BlockResult blockRequest(const BlockRequest& request) override;
    nlohmann::json describe() const override;

    // Power-down: the drive drops its authentication and the chip forgets the knock.
    void powerDown();

    EsataChipFaults& faults() { return m_faults; }
    std::vector<EsataRequestSeen> requests() const;
    void clearRequests();
    int knocks() const { return m_knocks; }
    bool armed() const { return m_armed; }
    uint64_t length() const { return m_length; }

    static constexpr uint64_t kMailbox28 = 0x1FFFFFFE00ull;
    static constexpr uint64_t kMailbox32 = 0x1FFFFFFFE00ull;
    static constexpr uint64_t kMailbox48 = 0x1FFFFFFFFFFFE00ull;
    static constexpr size_t kIdentificationPayload = 108;

private:
    using Block = std::array<uint8_t, 512>;

    void onVerify(uint64_t sector);
    // Decodes a request block and prepares the answer.
    void receive(const uint8_t* block, size_t size, EsataTransport transport);
    void answerCommand(uint8_t cmd, uint8_t idx, uint8_t val, const std::vector<uint8_t>& payload, size_t maxPayload);
    Block answerBlock();
    bool transferFails();
    bool isMailbox(uint64_t offset) const;

    EsataDrive& m_drive;
    uint64_t m_length;
    EsataTransport m_transport = EsataTransport::AtaPassThrough;
    EsataChipFaults m_faults;

    mutable std::mutex m_lock;
    std::vector<EsataRequestSeen> m_seen;
    std::map<uint64_t, Block> m_sectors;
    std::vector<uint64_t> m_recentVerifies;
    bool m_armed = false;
    int m_knocks = 0;
    bool m_bm1Request = false, m_bm1Answer = false;
    bool m_collecting = false;
    std::vector<uint8_t> m_collected;
    std::array<uint8_t, 2> m_code{{'_', '_'}};
    uint8_t m_head[4] = {0, 0, 0, 0};
    std::vector<uint8_t> m_payload;
};

} // namespace nsh::simulator
