// The eSATA bridge chip: exchange-block decoding per access method, the knock, the chip's own
// commands and the faults it can show.
#include "simulator/firmware/EsataBridgeChip.h"

#include "platform/device/DeviceErrors.h"

#include <algorithm>
#include <cstring>

namespace nsh::simulator {

namespace {

// Exchange block fields.
constexpr size_t kSignature = 0, kMethod = 8, kCmd = 10, kSts = 11, kIdx = 12, kVal = 13, kLength = 14, kPayload = 16;
constexpr char kSignatureText[8] = {'e', 'S', 'A', 'T', 'A', '-', 'A', 'A'};
// A block fills one 512-byte sector: 16 head bytes leave 496 for the payload.
constexpr size_t kMaxPayload = 496;
// The compact answer inside SMART attribute data.
constexpr size_t kCompact = 386, kCompactMaxPayload = 112;

// Sectors of the verify patterns.
constexpr uint64_t kKnockFirst = 20, kKnockSecond = 291, kKnockLast = 21, kKnockDeduce = 0;
// A verify can carry a byte in its sector number: sector 256 + b stands for byte b, so sector 321
// spells 0x41.
constexpr uint64_t kBm1Answer = 16, kBm1Request = 17, kBytesStart = 18, kBytesEnd = 19, kByteBase = 256;

// The chip's own commands.
constexpr uint8_t kChipClass = 0x30, kStateQuery = 0x41, kDeauthorise = 0x20;
constexpr uint16_t kChipNumber = 0x2341; // model 0x234, revision 1

constexpr uint8_t kAtaSmart = 0xB0, kAtaIdentify = 0xEC;
constexpr uint8_t kReadAttributes = 0xD0, kReadLog = 0xD5, kWriteLog = 0xD6, kReturnStatus = 0xDA;
constexpr uint8_t kVendorCommand = 0xE4;

bool isSmart(const AtaTaskFile& t) { return t.command == kAtaSmart && t.lbaMid == 0x4F && t.lbaHigh == 0xC2; }

// Writes exactly width bytes without a terminator, cutting longer text and padding shorter text
// with spaces. The offset is not checked, so data must already hold offset + width bytes.
void putText(std::vector<uint8_t>& data, size_t offset, size_t width, const std::string& text)
{
    for (size_t i = 0; i < width; ++i)
        data[offset + i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

} // namespace

const char* transportName(EsataTransport transport)
{
    switch (transport) {
    case EsataTransport::Mailbox:
        return "mailbox";
    case EsataTransport::VerifyBytes:
        return "verify bytes";
    case EsataTransport::AtaPassThrough:
        return "ATA pass-through";
    case EsataTransport::IdePassThrough:
        return "IDE pass-through";
    case EsataTransport::SmartMiniport:
        return "SMART miniport";
    case EsataTransport::SmartIoctl:
        return "SMART request";
    case EsataTransport::VendorScsi:
        return "vendor SCSI command";
    }
    return "?";
}

EsataBridgeChip::EsataBridgeChip(EsataDrive& drive, uint64_t length) : m_drive(drive), m_length(length) {}

std::vector<EsataRequestSeen> EsataBridgeChip::requests() const
{
    std::lock_guard guard(m_lock);
    return m_seen;
}

void EsataBridgeChip::clearRequests()
{
    std::lock_guard guard(m_lock);
    m_seen.clear();
}

// Forgetting the recent verifies matters as much as disarming: otherwise a knock begun before the
// power-down could be completed after it.
void EsataBridgeChip::powerDown()
{
    std::lock_guard guard(m_lock);
    m_drive.deauthorise();
    m_armed = false;
    m_recentVerifies.clear();
}

nlohmann::json EsataBridgeChip::describe() const
{
    std::lock_guard guard(m_lock);
    // The exchange blocks heard, by the kind of request that carried them (never their payload).
    nlohmann::json received = nlohmann::json::object();
    for (const auto& seen : m_seen)
        received[transportName(seen.transport)] = received.value(transportName(seen.transport), 0) + 1;
    return {{"chip", "eSATA bridge"}, {"armed", m_armed}, {"knocks", m_knocks}, {"received", received}, {"drive", m_drive.describe()}};
}

// Caller holds m_lock. A count of 0 means no fault, a positive count is used up one per failing
// request, and a negative one stays: with 2, two requests fail and the third goes through.
bool EsataBridgeChip::transferFails()
{
    if (m_faults.transferErrors == 0)
        return false;
    if (m_faults.transferErrors > 0)
        --m_faults.transferErrors;
    return true;
}

bool EsataBridgeChip::isMailbox(uint64_t offset) const
{
    return offset == kMailbox28 || offset == kMailbox32 || offset == kMailbox48;
}

// Keeps a sliding window of the last three sectors, so unrelated verifies ahead of a knock do no
// harm: after 5, 20, 291, 21 the 5 has dropped out and the rest match.
void EsataBridgeChip::onVerify(uint64_t sector)
{
    m_recentVerifies.push_back(sector);
    if (m_recentVerifies.size() > 3)
        m_recentVerifies.erase(m_recentVerifies.begin());
    if (m_recentVerifies.size() == 3 && m_recentVerifies[0] == kKnockFirst && m_recentVerifies[1] == kKnockSecond &&
        (m_recentVerifies[2] == kKnockLast || m_recentVerifies[2] == kKnockDeduce)) {
        // A knock on a chip that is already armed counts again. The emptied window means that the
        // next knock needs three new verifies.
        m_armed = true;
        ++m_knocks;
        m_recentVerifies.clear();
        return;
    }
    if (!m_armed)
        return;
    // Sector 17 announces that the next mailbox write is a request, and sector 16 that the next
    // mailbox read collects the answer. blockRequest uses up each flag with one mailbox access.
    if (sector == kBm1Request) {
        m_bm1Request = true;
    } else if (sector == kBm1Answer) {
        m_bm1Answer = true;
    } else if (sector == kBytesStart) {
        // A second start sector throws away the bytes gathered so far, so a host can begin again
        // after a broken sequence.
        m_collecting = true;
        m_collected.clear();
    } else if (sector == kBytesEnd && m_collecting) {
        m_collecting = false;
        receive(m_collected.data(), m_collected.size(), EsataTransport::VerifyBytes);
    } else if (m_collecting && sector >= kByteBase && sector < kByteBase + 256) {
        // One full block is the limit; surplus bytes are dropped, but collecting goes on until the
        // end sector.
        if (m_collected.size() < 512)
            m_collected.push_back(static_cast<uint8_t>(sector - kByteBase));
    }
}

// Caller holds m_lock. A block that is too short or lacks the signature is ignored entirely: it is
// not recorded, and the previously prepared answer stays in place. The size is tested first, so
// the comparison does not read beyond a short block.
void EsataBridgeChip::receive(const uint8_t* block, size_t size, EsataTransport transport)
{
    if (size < kPayload || std::memcmp(block + kSignature, kSignatureText, 8) != 0)
        return;
    uint16_t length = static_cast<uint16_t>(block[kLength] | block[kLength + 1] << 8);
    // The claimed length is cut to what the block can hold and to what really arrived: a 116-byte
    // block claiming 300 yields 100 payload bytes. Without this the copy below would read past the
    // end.
    length = static_cast<uint16_t>(std::min<size_t>({length, kMaxPayload, size - kPayload}));
    EsataRequestSeen seen{transport, {block[kMethod], block[kMethod + 1]}, block[kCmd], block[kSts], block[kIdx], block[kVal],
                          std::vector<uint8_t>(block + kPayload, block + kPayload + length)};
    m_seen.push_back(seen);
    m_code = seen.methodCode;
    // The verify-borne methods answer through the SMART attributes, which hold less.
    size_t room = (m_code[0] == 'S' && m_code[1] == 'V' && transport == EsataTransport::VerifyBytes) ? kCompactMaxPayload - 1 : kMaxPayload;
    // The drive is told the room in advance, 111 bytes for an SV request spelled by verifies and
    // 496 otherwise, so that it can fit its answer to the way back.
    answerCommand(seen.cmd, seen.idx, seen.val, seen.payload, room);
}

// Only prepares the answer in m_head and m_payload; answerBlock builds the block when the host
// fetches it. The status starts at 0, which the chip's own commands leave as it is.
void EsataBridgeChip::answerCommand(uint8_t cmd, uint8_t idx, uint8_t val, const std::vector<uint8_t>& payload, size_t maxPayload)
{
    m_head[0] = cmd;
    m_head[1] = 0;
    m_head[2] = idx;
    m_head[3] = val;
    m_payload.clear();
    // The payload must be empty too: the same zero head with payload bytes goes on to the drive.
    if (cmd == 0 && idx == 0 && val == 0 && payload.empty()) {
        // Identification: chip number, versions, model and second text.
        std::vector<uint8_t> answer(kIdentificationPayload, 0);
        answer[0] = static_cast<uint8_t>(kChipNumber);
        answer[1] = static_cast<uint8_t>(kChipNumber >> 8);
        answer[2] = 1;
        answer[3] = 0x25;
        answer[4] = 0x00;
        answer[6] = 0x01;
        putText(answer, 32, 40, "eSATA Bridge");
        putText(answer, 72, 20, "TMC Chip");
        m_payload = answer;
        return;
    }
    if (cmd == kChipClass && idx == kStateQuery) {
        std::vector<uint8_t> answer(8, 0);
        answer[0] = m_drive.authenticated() ? 1 : 0;
        m_payload = answer;
        return;
    }
    if (cmd == kChipClass && idx == kDeauthorise) {
        m_drive.deauthorise();
        return;
    }
    // The drive runs with m_lock held, so it must not call back into chip methods that take the
    // lock.
    EsataAnswer answer = m_drive.command({cmd, idx, val, payload}, maxPayload);
    m_head[0] = answer.cmd;
    m_head[1] = answer.sts;
    m_head[2] = answer.idx;
    m_head[3] = answer.val;
    m_payload = answer.payload;
    if (m_payload.size() > kMaxPayload)
        m_payload.resize(kMaxPayload);
}

// The prepared answer is not consumed, so reading again gives the same answer, while the fault
// counts run down with each block built. With busy at 1, the first read shows 0x0A and the second
// the real status.
EsataBridgeChip::Block EsataBridgeChip::answerBlock()
{
    Block block{};
    std::memcpy(block.data(), kSignatureText, 8);
    block[kMethod] = m_code[0];
    block[kMethod + 1] = m_code[1];
    block[kCmd] = m_head[0];
    block[kSts] = m_head[1];
    block[kIdx] = m_head[2];
    block[kVal] = m_head[3];
    size_t length = std::min(m_payload.size(), kMaxPayload);
    block[kLength] = static_cast<uint8_t>(length);
    block[kLength + 1] = static_cast<uint8_t>(length >> 8);
    std::copy(m_payload.begin(), m_payload.begin() + static_cast<long>(length), block.begin() + kPayload);
    // At most one fault marks a block, in this order of precedence. With busy and badSignature
    // both at 1, the first block is busy and the second has the broken signature. A redo fault
    // also needs a status other than 0.
    if (m_faults.busy != 0) {
        if (m_faults.busy > 0)
            --m_faults.busy;
        block[kSts] = 0x0A;
    } else if (m_faults.redoCount != 0 && m_faults.redoStatus) {
        if (m_faults.redoCount > 0)
            --m_faults.redoCount;
        block[kSts] = m_faults.redoStatus;
    } else if (m_faults.badSignature != 0) {
        if (m_faults.badSignature > 0)
            --m_faults.badSignature;
        block[0] = 'x';
    } else if (m_faults.oversizeAnswer != 0) {
        if (m_faults.oversizeAnswer > 0)
            --m_faults.oversizeAnswer;
        block[kLength] = static_cast<uint8_t>(kMaxPayload + 1);
        block[kLength + 1] = static_cast<uint8_t>((kMaxPayload + 1) >> 8);
    }
    return block;
}

BlockResult EsataBridgeChip::blockRequest(const BlockRequest& request)
{
    std::lock_guard guard(m_lock);
    BlockResult result;
    // The fault comes before any decoding, so a failed verify does not count towards a knock and a
    // failed mailbox access leaves its flag set.
    if (transferFails()) {
        result.error = device::kErrorIoDevice;
        return result;
    }
    // Offsets are in bytes: 10240 is sector 20, the first of the knock.
    uint64_t sector = request.offset / 512;
    if (request.operation == BlockOperation::Verify) {
        onVerify(sector);
        return result;
    }
    // Must come before the range check, because the mailbox may lie far beyond the end of the
    // disk. On a disk long enough to contain the offset, the mailbox hides that sector.
    if (isMailbox(request.offset) && request.length == 512) {
        if (request.operation == BlockOperation::Write) {
            // A mailbox write reports success even when the chip is not listening; its data is
            // then dropped, not stored as a sector.
            if (m_armed && m_bm1Request && request.data.size() >= 512)
                receive(request.data.data(), 512, EsataTransport::Mailbox);
            m_bm1Request = false;
            return result;
        }
        result.data.assign(512, 0);
        if (m_armed && m_bm1Answer) {
            Block block = answerBlock();
            std::copy(block.begin(), block.end(), result.data.begin());
        }
        m_bm1Answer = false;
        return result;
    }
    if (request.offset + request.length > m_length || request.length % 512 != 0) {
        result.error = device::kErrorSectorNotFound;
        return result;
    }
    if (request.operation == BlockOperation::Write) {
        // Stores only sectors that the data fully covers: a length of 1024 with 600 bytes of data
        // writes just the first.
        for (uint32_t i = 0; i < request.length / 512 && (i + 1) * 512 <= request.data.size(); ++i)
            std::copy(request.data.begin() + i * 512, request.data.begin() + (i + 1) * 512, m_sectors[sector + i].begin());
        return result;
    }
    // Sectors not written before read as zeros. The lookup uses find, since indexing the map would
    // create an entry for each sector read.
    result.data.assign(request.length, 0);
    for (uint32_t i = 0; i < request.length / 512; ++i) {
        auto it = m_sectors.find(sector + i);
        if (it != m_sectors.end())
            std::copy(it->second.begin(), it->second.end(), result.data.begin() + i * 512);
    }
    return result;
}

AtaResult EsataBridgeChip::ataCommand(const AtaRequest& request)
{
    std::lock_guard guard(m_lock);
    if (transferFails()) {
        AtaResult result = AtaResult::aborted();
        result.outcome = Outcome::Done;
        // Sets bit 0x80 beside the abort bit, so a failed transfer can be told from a plainly
        // refused command.
        result.registers.features = 0x84;
        return result;
    }
    const AtaTaskFile& t = request.taskFile;
    AtaResult result = AtaResult::ok();
    if (t.command == kAtaIdentify) {
        result.dataIn.assign(std::min<uint32_t>(request.dataInLength, 512), 0);
        return result;
    }
    if (!isSmart(t))
        return AtaResult::aborted();
    if (t.features == kReturnStatus)
        return result;
    if (t.features == kWriteLog && t.lbaLow == 0xA4) {
        // The registers do not show which route the command took, so the record relies on
        // setTransport having been called beforehand.
        if (m_armed && request.dataOut.size() >= 512)
            receive(request.dataOut.data(), 512, m_transport);
        return result;
    }
    if (t.features == kReadLog && t.lbaLow == 0xA4) {
        // Before the knock the log still reads successfully, but as zeros, so the host finds no
        // signature in it.
        result.dataIn.assign(512, 0);
        if (m_armed) {
            Block block = answerBlock();
            std::copy(block.begin(), block.end(), result.dataIn.begin());
        }
        return result;
    }
    if (t.features == kReadAttributes) {
        // Attribute data with the compact answer of the verify-borne methods at byte 386.
        result.dataIn.assign(512, 0);
        result.dataIn[0] = 0x10;
        if (m_armed) {
            Block block = answerBlock();
            // The compact form is 8 signature bytes, 4 head bytes, 2 length bytes and the payload.
            // The payload starts at 386 + 14 = 400, and its 112 bytes end exactly at 512.
            uint8_t* compact = result.dataIn.data() + kCompact;
            std::memcpy(compact, block.data(), 8);
            std::memcpy(compact + 8, block.data() + kCmd, 4);
            size_t length = static_cast<size_t>(block[kLength] | block[kLength + 1] << 8);
            // The length field keeps the full value though the copy is limited: a payload of 200
            // is announced as 200, with 112 bytes present.
            size_t copied = std::min(length, kCompactMaxPayload);
            compact[12] = static_cast<uint8_t>(length);
            compact[13] = static_cast<uint8_t>(length >> 8);
            std::memcpy(compact + 14, block.data() + kPayload, copied);
        }
        return result;
    }
    return AtaResult::aborted();
}

ScsiResult EsataBridgeChip::otherScsiCommand(const ScsiRequest& request)
{
    std::lock_guard guard(m_lock);
    ScsiResult result;
    // The vendor command needs no knock. The minimum of 10 bytes also covers the reads of bytes 2
    // to 4 further down.
    if (request.cdb.size() < 10 || request.cdb[0] != kVendorCommand) {
        result.scsiStatus = 2;
        result.sense = fixedSense(0x05, 0x20, 0x00);
        return result;
    }
    if (transferFails()) {
        result.outcome = Outcome::Done;
        result.scsiStatus = 2;
        result.sense = fixedSense(0x04, 0x44, 0x00);
        return result;
    }
    if (request.direction == TransferDirection::Out) {
        receive(request.dataOut.data(), request.dataOut.size(), EsataTransport::VendorScsi);
        // The answer's head travels in the sense data's information bytes.
        Block block = answerBlock();
        // Check condition is reported even on success, because the sense data is what brings the
        // head back: cmd, sts, idx and val in bytes 3 to 6.
        result.scsiStatus = 2;
        // By now the command has already been carried out; this fault only withholds its answer.
        if (m_faults.noSense != 0) {
            if (m_faults.noSense > 0)
                --m_faults.noSense;
            return result;
        }
        result.sense = fixedSense(0x00, 0x00, 0x00);
        std::memcpy(result.sense.data() + 3, block.data() + kCmd, 4);
        return result;
    }
    // Data in: the command in the block's head bytes, no payload.
    EsataRequestSeen seen{EsataTransport::VendorScsi, {'_', '_'}, request.cdb[2], 0, request.cdb[3], request.cdb[4], {}};
    m_seen.push_back(seen);
    // With bytes 2 to 4 of the command block all zero, this becomes the identification request.
    answerCommand(seen.cmd, seen.idx, seen.val, {}, kMaxPayload);
    Block block = answerBlock();
    result.dataIn.assign(block.begin(), block.begin() + std::min<uint32_t>(request.dataInLength, 512));
    return result;
}

} // namespace nsh::simulator
