// The bottom of a disk's stack: the controller port and the drive's firmware behind it. Every
// firmware call is made under the drive's own I/O lock; the machine lock is taken only for the
// moments a fault hook or a removal needs it, and events wait until the I/O lock is let go.
#include "simulator/machine/MachineInternals.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "simulator/Bytes.h"

#include <algorithm>

namespace nsh::simulator {

using namespace nsh::device;
using nlohmann::json;

namespace {

// Holds the drive's I/O lock and counts it for the thread, so that events raised meanwhile wait.
class IoLock {
public:
    // The count goes up once the mutex is held and down just before it is released. Nothing here
    // sends the waiting events: code that may have raised some calls afterUnlock() after this
    // object's scope has closed.
    explicit IoLock(std::mutex& mutex) : m_lock(mutex) { ++t_ioLocksHeld; }
    ~IoLock() { --t_ioLocksHeld; }

private:
    std::unique_lock<std::mutex> m_lock;
};

// What a fault at the bottom does to the data read from the drive.
void spoil(std::vector<uint8_t>& data, const std::optional<Fault>& fault)
{
    if (!fault)
        return;
    // Keeps the first fault->bytes bytes: 512 bytes with a limit of 100 become 100, while data
    // already within the limit stays whole.
    if (fault->kind == FaultKind::Short && data.size() > fault->bytes)
        data.resize(fault->bytes);
    // Inverts the bytes from position fault->bytes to the end, so 0x55 becomes 0xAA. The length
    // does not change, and a position past the end changes nothing.
    if (fault->kind == FaultKind::Corrupt)
        for (size_t i = fault->bytes; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(~data[i]);
}

// Applied after the firmware has answered, so a command reported as timed out has still been run
// by the model, with whatever effect it had there.
Outcome outcomeAfter(Outcome outcome, const std::optional<Fault>& fault)
{
    return fault && fault->kind == FaultKind::Timeout ? Outcome::TimedOut : outcome;
}

} // namespace

// The name and the transports are copied, so later changes to the description do not reach this
// layer. The drive itself is held by reference and must outlive the layer's use of it.
Machine::PortLayer::PortLayer(Machine& machine, Drive& drive, std::shared_ptr<DriveFirmware> firmware)
    : m_machine(machine),
      m_drive(drive),
      m_driveName(drive.description.name),
      m_transports(drive.description.transports),
      m_firmware(std::move(firmware))
{
}

// The match is exact, including case, and an empty list allows no transport.
bool Machine::PortLayer::allows(const std::string& transport) const
{
    return std::find(m_transports.begin(), m_transports.end(), transport) != m_transports.end();
}

// A plain try-lock rather than IoLock, so that a status query does not hang behind a long command.
// A caller must tell the busy answer from the empty object, which means there is no firmware.
json Machine::PortLayer::describeFirmware()
{
    std::unique_lock<std::mutex> lock(m_io, std::try_to_lock);
    if (!lock.owns_lock())
        return json{{"busy", true}};
    return m_firmware ? m_firmware->describe() : json::object();
}

void Machine::PortLayer::armFirmwareFault(const std::string& name, int times)
{
    IoLock io(m_io);
    if (m_firmware)
        m_firmware->armFault(name, times);
}

void Machine::PortLayer::clearFirmwareFaults()
{
    IoLock io(m_io);
    if (m_firmware)
        m_firmware->clearFaults();
}

// The work runs with m_io held, and that mutex is not recursive: work that came back into
// dispatch() or runOnFirmware() of the same layer would block itself.
bool Machine::PortLayer::runOnFirmware(const std::function<void(DriveFirmware&)>& work)
{
    {
        IoLock io(m_io);
        if (gone || !m_firmware)
            return false;
        // Set before the work starts and cleared before the lock is let go, so the host's pointer
        // names a model just while that model is being used under the I/O lock.
        m_drive.host->running = m_firmware.get();
        work(*m_firmware);
        m_drive.host->running = nullptr;
    }
    // Events the firmware raised meanwhile go out now.
    m_machine.afterUnlock();
    return true;
}

void Machine::PortLayer::hidePartitions(const std::set<uint32_t>& partitions)
{
    // No I/O lock is taken here; gone is atomic, so it can be read without one.
    if (!gone)
        m_drive.host->hidePartitions(partitions);
}

// Runs after the I/O lock has been let go, so another thread may have pulled or replugged the
// drive meanwhile. The drive is therefore looked up again by name, and is detached if it is still
// plugged with this very port; a newer plug has another port and is left alone.
void Machine::PortLayer::removeDuringCommand()
{
    Guard lock(m_machine);
    Drive* drive = m_machine.findDrive(m_driveName);
    if (drive && drive->plugged && drive->port.get() == this)
        m_machine.detach(*drive);
}

// Carries one request through in a fixed order: refuse if the drive is gone, ask for a fault, wait
// it out, check the transport, run the firmware, then apply a removal. The handlers called from
// here rely on the I/O lock being held and on m_firmware being set, and do not check either again.
ControlReply Machine::PortLayer::dispatch(IoRequest& request)
{
    ControlReply reply;
    bool removed = false;
    {
        IoLock io(m_io);
        // Tested under the I/O lock, so a request that waited behind the one that removed the
        // drive is refused here and does not reach the firmware.
        if (gone || !m_firmware)
            return failedReply(kErrorDeviceNotConnected);
        const char* call = request.kind == IoKind::Read ? "read" : request.kind == IoKind::Write ? "write" : "control";
        std::optional<uint32_t> code;
        if (request.kind == IoKind::Control)
            code = request.code;
        // Asked before the transport is checked, so a request that is then refused has asked for
        // its fault too. A verify is asked for as "control" with its code, although it is carried
        // out as a block transfer below.
        std::optional<Fault> fault = m_machine.takeFault(call, m_driveName, code, true);
        // The wait happens with the I/O lock held, so other requests to this drive wait as well,
        // as they would behind a slow command.
        if (fault)
            m_machine.waitFault(*fault);
        m_drive.host->running = m_firmware.get();

        // Reads, writes and verify share the "sector" transport. Verify arrives as a control code
        // but has a block operation in the firmware, so it is picked out before the switch.
        if (request.kind != IoKind::Control || request.code == kIoctlDiskVerify) {
            reply = allows("sector") ? blockTransfer(request, fault) : failedReply(kErrorInvalidFunction);
        } else {
            // A code whose transport is not in the drive's list gets the same error as an unknown
            // code, so the caller cannot tell the two apart.
            switch (request.code) {
            case kIoctlScsiPassThrough:
            case kIoctlScsiPassThroughDirect:
                reply = allows("scsi") ? passThrough(request, fault) : failedReply(kErrorInvalidFunction);
                break;
            case kIoctlAtaPassThrough:
            case kIoctlAtaPassThroughDirect:
                reply = allows("ata") ? passThrough(request, fault) : failedReply(kErrorInvalidFunction);
                break;
            case kIoctlIdePassThrough:
                reply = allows("ide") ? idePassThrough(request, fault) : failedReply(kErrorInvalidFunction);
                break;
            case kSmartGetVersion:
            case kSmartSendDriveCommand:
            case kSmartRcvDriveData:
                reply = allows("smart") ? smart(request, fault) : failedReply(kErrorInvalidFunction);
                break;
            case kIoctlScsiMiniport:
                reply = allows("miniport") ? miniport(request, fault) : failedReply(kErrorInvalidFunction);
                break;
            default:
                reply = failedReply(kErrorInvalidFunction);
            }
        }
        m_drive.host->running = nullptr;
        // The firmware has already run the command by now; its reply is thrown away. Setting gone
        // while the I/O lock is still held makes the next waiting request fail.
        if (fault && fault->kind == FaultKind::Remove) {
            // The drive goes while the command runs: it ends as a vanished device's does.
            gone = true;
            removed = true;
            reply = failedReply(kErrorDeviceNotConnected);
        }
    }
    // Must stay outside the block above: the machine lock released inside it sends the queued
    // events, which wait as long as this thread holds an I/O lock.
    if (removed)
        removeDuringCommand();
    m_machine.afterUnlock();
    return reply;
}

ControlReply Machine::PortLayer::blockTransfer(IoRequest& request, const std::optional<Fault>& fault)
{
    BlockRequest block;
    if (request.kind == IoKind::Control) {
        // The input is an 8-byte offset followed by a 4-byte length. No data crosses for a verify,
        // so the transfer limit is not applied to its length.
        if (request.in.size() < 12)
            return failedReply(kErrorInvalidParameter);
        block.operation = BlockOperation::Verify;
        block.offset = getU64(request.in, 0);
        block.length = getU32(request.in, 8);
    } else if (request.kind == IoKind::Read) {
        if (request.dataInSize > kMaxTransferLength)
            return failedReply(kErrorInvalidParameter);
        block.operation = BlockOperation::Read;
        block.offset = request.offset;
        block.length = request.dataInSize;
    } else {
        // The limit is checked on the full size, before it is narrowed to the 32-bit block length.
        if (request.dataOut.size() > kMaxTransferLength)
            return failedReply(kErrorInvalidParameter);
        block.operation = BlockOperation::Write;
        block.offset = request.offset;
        block.length = static_cast<uint32_t>(request.dataOut.size());
        block.data = request.dataOut;
    }
    BlockResult result = m_firmware->blockRequest(block);
    // Timeout and lost device are decided before the firmware's own error code, so an injected
    // timeout wins over an error the model reported.
    Outcome outcome = outcomeAfter(result.outcome, fault);
    if (outcome == Outcome::TimedOut)
        return failedReply(kErrorSemTimeout);
    if (outcome == Outcome::NoDevice)
        return failedReply(kErrorDeviceNotConnected);
    if (result.error)
        return failedReply(result.error);
    ControlReply reply = doneReply();
    if (block.operation == BlockOperation::Read) {
        // Surplus data is cut before the fault is applied, so the fault's byte count refers to
        // what the caller would have received.
        if (result.data.size() > block.length)
            result.data.resize(block.length);
        spoil(result.data, fault);
        reply.data = std::move(result.data);
    } else if (block.operation == BlockOperation::Write) {
        // The model has been given the whole block even under a Short fault; just the reported
        // count shrinks. With 4096 bytes sent and a fault at 512 it is 512, and a fault at 8192
        // leaves 4096.
        reply.written = fault && fault->kind == FaultKind::Short ? std::min(fault->bytes, block.length) : block.length;
    }
    return reply;
}

// Serves SCSI and ATA, each in two forms. The buffered form carries data inside the request's own
// buffers at an offset; the direct form carries it in separate ones. Everything is validated
// before the firmware is called, so a malformed request has no effect on the drive.
ControlReply Machine::PortLayer::passThrough(IoRequest& request, const std::optional<Fault>& fault)
{
    const uint32_t code = request.code;
    const auto& in = request.in;
    const auto& dataOut = request.dataOut;
    const uint32_t outSize = request.outSize;
    const uint32_t dataInSize = request.dataInSize;
    bool direct = code == kIoctlScsiPassThroughDirect || code == kIoctlAtaPassThroughDirect;
    bool scsi = code == kIoctlScsiPassThrough || code == kIoctlScsiPassThroughDirect;
    uint32_t headerSize = scsi ? spt::kHeaderSize : apt::kHeaderSize;
    // The header must state its own size, and the output needs room for one too, because the reply
    // begins with the updated header.
    if (in.size() < headerSize || getU16(in, 0) != headerSize || outSize < headerSize)
        return failedReply(kErrorInvalidParameter);

    uint32_t length = getU32(in, scsi ? spt::kDataTransferLength : apt::kDataTransferLength);
    uint32_t timeout = getU32(in, scsi ? spt::kTimeOutValue : apt::kTimeOutValue);
    // Counts from the start of the request or reply buffer. It matters for the buffered form; the
    // direct form does not use it.
    uint64_t bufferOffset = getU64(in, scsi ? spt::kDataBuffer : apt::kDataBuffer);
    if (length > kMaxTransferLength)
        return failedReply(kErrorInvalidParameter);

    bool toDevice = false;
    bool fromDevice = false;
    if (scsi) {
        uint8_t direction = getU8(in, spt::kDataIn);
        if (direction > spt::kDataUnspecified)
            return failedReply(kErrorInvalidParameter);
        // An unspecified direction counts as both ways: the caller must supply the data and also
        // have room for an answer. The command is then sent with direction Out, but with
        // dataInLength set, so data may still come back.
        toDevice = length > 0 && (direction == spt::kDataOut || direction == spt::kDataUnspecified);
        fromDevice = length > 0 && (direction == spt::kDataInFlag || direction == spt::kDataUnspecified);
    } else {
        uint16_t flags = getU16(in, apt::kAtaFlags);
        toDevice = length > 0 && (flags & apt::kFlagDataOut);
        fromDevice = length > 0 && (flags & apt::kFlagDataIn);
        // Unlike SCSI's unspecified direction, ATA flags that ask for both ways are refused. With
        // a length of 0 neither way is set, so the flags do not matter.
        if (toDevice && fromDevice)
            return failedReply(kErrorInvalidParameter);
    }

    // The data: the caller's buffer (direct) or a part of the request's own buffers.
    std::vector<uint8_t> outgoing;
    if (toDevice) {
        if (direct) {
            // A direct write must bring exactly the stated length, whereas a direct read below may
            // offer a larger buffer than it needs.
            if (dataOut.size() != length)
                return failedReply(kErrorInvalidParameter);
            outgoing = dataOut;
        } else {
            // The offset is checked first so that the subtraction cannot wrap. With 600 bytes of
            // input and data at 88, a length of 512 passes and 513 is refused.
            if (bufferOffset < headerSize || bufferOffset > in.size() || length > in.size() - bufferOffset)
                return failedReply(kErrorInvalidParameter);
            outgoing.assign(in.begin() + static_cast<long>(bufferOffset), in.begin() + static_cast<long>(bufferOffset + length));
        }
    }
    if (fromDevice) {
        if (direct ? dataInSize < length : (bufferOffset < headerSize || bufferOffset > outSize || length > outSize - bufferOffset))
            return failedReply(kErrorInvalidParameter);
    }

    // The reply starts as a copy of the request, so header fields that are not updated below go
    // back as they came.
    std::vector<uint8_t> out(in.begin(), in.begin() + std::min<size_t>(in.size(), outSize));
    out.resize(std::max<size_t>(out.size(), headerSize));
    std::vector<uint8_t> incoming;
    Outcome outcome = Outcome::Done;
    // The end of the meaningful part of the reply. It grows with the sense and the data, and the
    // final cut uses it so that the copied request's tail is not returned.
    size_t used = headerSize;

    if (scsi) {
        uint8_t cdbLength = getU8(in, spt::kCdbLength);
        if (cdbLength == 0 || cdbLength > 16)
            return failedReply(kErrorInvalidParameter);
        ScsiRequest command;
        command.cdb.assign(in.begin() + spt::kCdb, in.begin() + spt::kCdb + cdbLength);
        command.direction = toDevice ? TransferDirection::Out : fromDevice ? TransferDirection::In : TransferDirection::None;
        command.dataOut = outgoing;
        command.dataInLength = fromDevice ? length : 0;
        command.timeoutSeconds = timeout;
        ScsiResult result = m_firmware->scsiCommand(command);
        outcome = result.outcome;
        incoming = std::move(result.dataIn);
        if (incoming.size() > command.dataInLength)
            incoming.resize(command.dataInLength);
        // Spoiled before the length is written to the header, so a Short fault shows in the
        // reported transfer length too.
        spoil(incoming, fault);
        putU8(out, spt::kScsiStatus, result.scsiStatus);
        if (fromDevice)
            putU32(out, spt::kDataTransferLength, static_cast<uint32_t>(incoming.size()));
        // A write reports how much of its data the device took, as the port driver does.
        if (toDevice && result.dataOutTaken)
            putU32(out, spt::kDataTransferLength, std::min(*result.dataOutTaken, length));
        uint8_t senseRoom = getU8(in, spt::kSenseInfoLength);
        uint32_t senseOffset = getU32(in, spt::kSenseInfoOffset);
        size_t senseCopied = 0;
        // Sense is returned for a non-zero status, if the caller left room for it and placed it
        // after the header and inside the output buffer. An unsuitable offset is no error: the
        // sense is left out.
        if (result.scsiStatus != 0 && senseRoom > 0 && senseOffset >= headerSize && senseOffset < outSize) {
            // The smallest of three limits: 18 bytes of sense with 32 allowed at offset 56 of an
            // 80-byte output gives min(18, 32, 24) = 18.
            senseCopied = std::min<size_t>({result.sense.size(), senseRoom, outSize - senseOffset});
            if (out.size() < senseOffset + senseCopied)
                out.resize(senseOffset + senseCopied, 0);
            putBytes(out, senseOffset, result.sense.data(), senseCopied);
            used = std::max<size_t>(used, senseOffset + senseCopied);
        }
        // Tells the caller how much sense was really copied, 0 for none. It fits a byte because it
        // cannot exceed senseRoom, itself a byte.
        putU8(out, spt::kSenseInfoLength, static_cast<uint8_t>(senseCopied));
    } else {
        uint16_t flags = getU16(in, apt::kAtaFlags);
        AtaRequest command;
        command.extended = (flags & apt::kFlag48Bit) != 0;
        auto taskFile = [&](size_t at) {
            return AtaTaskFile{getU8(in, at), getU8(in, at + 1), getU8(in, at + 2), getU8(in, at + 3),
                               getU8(in, at + 4), getU8(in, at + 5), getU8(in, at + 6)};
        };
        command.previous = taskFile(apt::kPreviousTaskFile);
        command.taskFile = taskFile(apt::kCurrentTaskFile);
        command.direction = toDevice ? TransferDirection::Out : fromDevice ? TransferDirection::In : TransferDirection::None;
        command.dataOut = outgoing;
        command.dataInLength = fromDevice ? length : 0;
        command.timeoutSeconds = timeout;
        AtaResult result = m_firmware->ataCommand(command);
        outcome = result.outcome;
        incoming = std::move(result.dataIn);
        if (incoming.size() > command.dataInLength)
            incoming.resize(command.dataInLength);
        spoil(incoming, fault);
        const AtaTaskFile& r = result.registers;
        // The drive's registers overwrite the command's in the header. By ATA convention the first
        // byte then reads as the error and the seventh as the status, which is how the caller
        // learns of a failed command.
        uint8_t registers[8] = {r.features, r.sectorCount, r.lbaLow, r.lbaMid, r.lbaHigh, r.device, r.command, 0};
        putBytes(out, apt::kCurrentTaskFile, registers, sizeof registers);
        if (fromDevice)
            putU32(out, apt::kDataTransferLength, static_cast<uint32_t>(incoming.size()));
        // Without a count from the firmware the field keeps the length the caller asked for, which
        // came over with the copied header.
        if (toDevice && result.dataOutTaken)
            putU32(out, apt::kDataTransferLength, std::min(*result.dataOutTaken, length));
    }

    outcome = outcomeAfter(outcome, fault);
    if (outcome == Outcome::TimedOut)
        return failedReply(kErrorSemTimeout);
    if (outcome == Outcome::NoDevice)
        return failedReply(kErrorDeviceNotConnected);

    // A SCSI status or an ATA error does not make the request fail: the request succeeds and the
    // caller has to look into the returned header.
    ControlReply reply;
    reply.ok = true;
    if (fromDevice && !direct) {
        // The growth stays within outSize: the length was checked against the room after
        // bufferOffset, and incoming has been cut to that length.
        if (out.size() < bufferOffset + incoming.size())
            out.resize(bufferOffset + incoming.size(), 0);
        putBytes(out, bufferOffset, incoming.data(), incoming.size());
        used = std::max<size_t>(used, bufferOffset + incoming.size());
    } else if (fromDevice) {
        reply.data = std::move(incoming);
    }
    // Cuts off what was copied from the request beyond the used part. Buffered data of 512 bytes
    // at offset 80, with no sense after it, gives a reply of 592 bytes.
    out.resize(std::min<size_t>(std::max(used, static_cast<size_t>(headerSize)), outSize));
    reply.out = std::move(out);
    return reply;
}

namespace {

// IDEREGS: the eight ATA registers in the order the IDE and SMART requests carry them.
AtaTaskFile ideRegisters(const std::vector<uint8_t>& b, size_t at)
{
    // Seven of the eight bytes are read; the last one has no field in AtaTaskFile, and
    // putIdeRegisters() writes it as 0.
    return AtaTaskFile{getU8(b, at), getU8(b, at + 1), getU8(b, at + 2), getU8(b, at + 3),
                       getU8(b, at + 4), getU8(b, at + 5), getU8(b, at + 6)};
}

void putIdeRegisters(std::vector<uint8_t>& b, size_t at, const AtaTaskFile& r)
{
    uint8_t registers[8] = {r.features, r.sectorCount, r.lbaLow, r.lbaMid, r.lbaHigh, r.device, r.command, 0};
    putBytes(b, at, registers, sizeof registers);
}

// ATA_PASS_THROUGH of IOCTL_IDE_PASS_THROUGH: IDEREGS, DataBufferSize, then the data.
constexpr size_t kIdeHeaderSize = 12;
// SENDCMDINPARAMS: cBufferSize, IDEREGS, bDriveNumber, reserved, then bBuffer at 32;
// SENDCMDOUTPARAMS: cBufferSize, DRIVERSTATUS (bDriverError, bIDEError, reserved), bBuffer at 16.
constexpr size_t kSmartInHeader = 32;
constexpr size_t kSmartOutHeader = 16;
constexpr uint8_t kSmartIdeError = 1;
// SRB_IO_CONTROL: HeaderLength, Signature[8], Timeout, ControlCode, ReturnCode, Length.
constexpr size_t kSrbIoControlSize = 28;

} // namespace

// The data goes out when the request carries it after the header, else it comes in.
ControlReply Machine::PortLayer::idePassThrough(IoRequest& request, const std::optional<Fault>& fault)
{
    const auto& in = request.in;
    if (in.size() < kIdeHeaderSize || request.outSize < kIdeHeaderSize)
        return failedReply(kErrorInvalidParameter);
    uint32_t length = getU32(in, 8);
    if (length > kMaxTransferLength)
        return failedReply(kErrorInvalidParameter);
    AtaRequest command;
    command.taskFile = ideRegisters(in, 0);
    // The input's size decides the direction. With a length of 512, a 12-byte request reads and a
    // 524-byte one writes; 520 bytes are refused, since 508 bytes of data do not match the length.
    if (in.size() > kIdeHeaderSize) {
        if (in.size() - kIdeHeaderSize != length)
            return failedReply(kErrorInvalidParameter);
        command.direction = TransferDirection::Out;
        command.dataOut.assign(in.begin() + kIdeHeaderSize, in.end());
    } else if (length > 0) {
        if (request.outSize - kIdeHeaderSize < length)
            return failedReply(kErrorInsufficientBuffer);
        command.direction = TransferDirection::In;
        command.dataInLength = length;
    }
    AtaResult result = m_firmware->ataCommand(command);
    Outcome outcome = outcomeAfter(result.outcome, fault);
    if (outcome == Outcome::TimedOut)
        return failedReply(kErrorSemTimeout);
    if (outcome == Outcome::NoDevice)
        return failedReply(kErrorDeviceNotConnected);
    if (result.dataIn.size() > command.dataInLength)
        result.dataIn.resize(command.dataInLength);
    spoil(result.dataIn, fault);
    std::vector<uint8_t> out(kIdeHeaderSize + result.dataIn.size(), 0);
    putIdeRegisters(out, 0, result.registers);
    // The count of bytes that really came, after the fault: a Short fault at 100 on a 512-byte
    // read gives 100 here and a reply of 112 bytes.
    putU32(out, 8, static_cast<uint32_t>(result.dataIn.size()));
    putBytes(out, kIdeHeaderSize, result.dataIn.data(), result.dataIn.size());
    return doneReply(out);
}

ControlReply Machine::PortLayer::smart(IoRequest& request, const std::optional<Fault>& fault)
{
    const auto& in = request.in;
    // Answered without the firmware, so a Timeout, Short or Corrupt fault does not alter this
    // reply; a Remove fault still does, in dispatch().
    if (request.code == kSmartGetVersion) {
        // GETVERSIONINPARAMS: version 1.1, the drive on the first channel, IDENTIFY and SMART.
        if (request.outSize < 24)
            return failedReply(kErrorInsufficientBuffer);
        std::vector<uint8_t> out(24, 0);
        putU8(out, 0, 1);
        putU8(out, 1, 1);
        putU8(out, 3, 0x01);
        putU32(out, 4, 0x01 | 0x04);
        return doneReply(out);
    }
    if (in.size() < kSmartInHeader || request.outSize < kSmartOutHeader)
        return failedReply(kErrorInvalidParameter);
    uint32_t length = getU32(in, 0);
    if (length > kMaxTransferLength)
        return failedReply(kErrorInvalidParameter);
    AtaRequest command;
    command.taskFile = ideRegisters(in, 4);
    bool receives = request.code == kSmartRcvDriveData;
    if (receives) {
        if (request.outSize - kSmartOutHeader < length)
            return failedReply(kErrorInsufficientBuffer);
        command.direction = length > 0 ? TransferDirection::In : TransferDirection::None;
        command.dataInLength = length;
    } else if (length > 0) {
        // Input beyond the stated length is ignored here, while idePassThrough() demands an exact
        // match.
        if (in.size() - kSmartInHeader < length)
            return failedReply(kErrorInvalidParameter);
        command.direction = TransferDirection::Out;
        command.dataOut.assign(in.begin() + kSmartInHeader, in.begin() + static_cast<long>(kSmartInHeader + length));
    }
    AtaResult result = m_firmware->ataCommand(command);
    Outcome outcome = outcomeAfter(result.outcome, fault);
    if (outcome == Outcome::TimedOut)
        return failedReply(kErrorSemTimeout);
    if (outcome == Outcome::NoDevice)
        return failedReply(kErrorDeviceNotConnected);
    if (result.dataIn.size() > command.dataInLength)
        result.dataIn.resize(command.dataInLength);
    spoil(result.dataIn, fault);
    // The drive's error is the driver status; the request itself succeeds. A command without
    // data returns the registers (SMART RETURN STATUS reads them).
    std::vector<uint8_t> out(kSmartOutHeader, 0);
    // The registers' first field carries the drive's error register, so it goes to bIDEError, and
    // bDriverError says that it is to be read.
    if (result.failed()) {
        putU8(out, 4, kSmartIdeError);
        putU8(out, 5, result.registers.features);
    }
    if (receives) {
        out.resize(kSmartOutHeader + result.dataIn.size());
        putU32(out, 0, static_cast<uint32_t>(result.dataIn.size()));
        putBytes(out, kSmartOutHeader, result.dataIn.data(), result.dataIn.size());
    } else if (request.outSize >= kSmartOutHeader + 8) {
        // The registers need 24 bytes of output. A caller with less gets the bare 16-byte header,
        // with a size of 0 and the driver status.
        out.resize(kSmartOutHeader + 8);
        putU32(out, 0, 8);
        putIdeRegisters(out, kSmartOutHeader, result.registers);
    }
    return doneReply(out);
}

ControlReply Machine::PortLayer::miniport(IoRequest& request, const std::optional<Fault>& fault)
{
    const auto& in = request.in;
    // The three tests come first because the fixed offsets below, and the subtractions from both
    // buffer sizes, rely on a complete 28-byte header.
    if (in.size() < kSrbIoControlSize || getU32(in, 0) != kSrbIoControlSize || request.outSize < kSrbIoControlSize)
        return failedReply(kErrorInvalidParameter);
    uint32_t length = getU32(in, 24);
    if (length > in.size() - kSrbIoControlSize || length > kMaxTransferLength)
        return failedReply(kErrorInvalidParameter);
    MiniportRequest command;
    command.signature.assign(in.begin() + 4, in.begin() + 12);
    command.timeoutSeconds = getU32(in, 12);
    command.controlCode = getU32(in, 16);
    command.data.assign(in.begin() + kSrbIoControlSize, in.begin() + static_cast<long>(kSrbIoControlSize + length));
    MiniportResult result = m_firmware->miniportCommand(command);
    Outcome outcome = outcomeAfter(result.outcome, fault);
    if (outcome == Outcome::TimedOut)
        return failedReply(kErrorSemTimeout);
    if (outcome == Outcome::NoDevice)
        return failedReply(kErrorDeviceNotConnected);
    // Judged after the outcome, so a timeout or a lost device is reported as such even when the
    // model does not support the request.
    if (!result.supported)
        return failedReply(kErrorInvalidFunction);
    // The answer is limited both by the length the caller stated and by the output's room: a
    // length of 528 with 540 bytes of output leaves 512.
    size_t room = std::min<size_t>(length, request.outSize - kSrbIoControlSize);
    if (result.data.size() > room)
        result.data.resize(room);
    spoil(result.data, fault);
    // The caller's header goes back with two fields replaced, the return code and the length. A
    // non-zero return code still counts as a successful request, so the caller must check it.
    std::vector<uint8_t> out(in.begin(), in.begin() + kSrbIoControlSize);
    putU32(out, 20, result.returnCode);
    putU32(out, 24, static_cast<uint32_t>(result.data.size()));
    out.insert(out.end(), result.data.begin(), result.data.end());
    return doneReply(out);
}

} // namespace nsh::simulator
