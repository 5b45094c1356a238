// The port driver's model of a disk: its physical device object in front of the drive's firmware,
// with the controller's rules on which requests pass (raw transfers, verify, the ATA, IDE, SCSI and
// SMART pass-throughs, the SMART miniport), and the requests it holds until cancelled.
#include "simulator/kernel/DiskStackDevices.h"

#include "platform/device/DeviceErrors.h"

#include <algorithm>
#include <cstring>

namespace nsh::simulator::kernelhost {

namespace {

// The outcome is judged before the error code, so a timeout or a missing device gets its own
// status whatever result.error holds. Only a request that ran to an answer reaches the switch,
// where 0 is success, a sector not found keeps its own status and every other code becomes a
// general I/O error.
NTSTATUS fromBlockError(const BlockResult& result)
{
    if (result.outcome == Outcome::TimedOut)
        return STATUS_IO_TIMEOUT;
    if (result.outcome == Outcome::NoDevice)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    switch (result.error) {
    case 0:
        return STATUS_SUCCESS;
    case device::kErrorSectorNotFound:
        return STATUS_NONEXISTENT_SECTOR;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

// An ATA error with an interface CRC in the error register is a failed transfer, not an answer.
bool transferError(const AtaResult& result) { return result.failed() && result.registers.features == 0x84; }

// Takes the seven registers in task file order, from features at index 0 to command at index 6.
// portControl writes the answer back by the same indexes.
AtaTaskFile taskFileOf(const UCHAR* registers)
{
    return {registers[0], registers[1], registers[2], registers[3], registers[4], registers[5], registers[6]};
}

// Works out the data direction from the registers alone, for the requests whose headers carry no
// direction flag. For example, command 0xB0 with SMART_READ_LOG gives In and with SMART_WRITE_LOG
// gives Out, while 0xB0 with a features value not listed here gives None. A new command that moves
// data must be added here, or portScsi will send it without a data phase.
TransferDirection smartDirection(const AtaTaskFile& t)
{
    if (t.command == 0xEC)
        return TransferDirection::In;
    if (t.command == 0xB0 && (t.features == SMART_READ_ATTRIBUTES || t.features == SMART_READ_LOG))
        return TransferDirection::In;
    if (t.command == 0xB0 && t.features == SMART_WRITE_LOG)
        return TransferDirection::Out;
    return TransferDirection::None;
}

} // namespace

// The cancel routine installed by holdOrRun leads here. The request leaves m_pending before it is
// completed, because the IRP may no longer be touched once complete has run, and the inner scope
// releases m_pendingLock first so that completion does not run under it.
void EsataDiskStack::cancelPending(IRP* irp)
{
    {
        std::lock_guard guard(m_pendingLock);
        m_pending.remove(irp);
    }
    ++m_switches.cancelled;
    complete(irp, STATUS_CANCELLED);
}

// Decides whether a request is held. STATUS_PENDING means the request now belongs to the pending
// list or is already completed, so the caller must return at once without touching it;
// STATUS_SUCCESS means only that the caller should go on and run it.
NTSTATUS EsataDiskStack::holdOrRun(IRP* irp)
{
    int left = m_switches.hangRequests.load();
    // Takes one unit from the hang count without ever going below zero. A failed exchange reloads
    // left, so the loop retries with the current value or stops at 0. With a count of 2, two
    // requests are held and the third runs, even when they arrive on different threads.
    while (left > 0 && !m_switches.hangRequests.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0)
        return STATUS_SUCCESS;
    IoMarkIrpPending(irp);
    {
        std::lock_guard guard(m_pendingLock);
        m_pending.push_back(irp);
    }
    // The request is on the list before the cancel routine is set, so a cancel that fires right
    // away finds it there to remove.
    IoSetCancelRoutine(irp, cancelRoutine);
    // The request may have been cancelled before the routine was in place, in which case nobody
    // called it. Taking the routine back settles who completes the IRP: a non-null return means it
    // has not been claimed and this thread completes it, a null return means cancellation already
    // took it. Without this exchange it could be completed twice or never.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        {
            std::lock_guard guard(m_pendingLock);
            m_pending.remove(irp);
        }
        complete(irp, STATUS_CANCELLED);
    }
    // STATUS_PENDING is returned even when the request was cancelled just above, because an IRP
    // marked pending has to be reported as pending.
    return STATUS_PENDING;
}

// Entry point for requests that reach the port. Create, close, PnP and power are answered first,
// even for a removed disk, so that handles can close and the stack can be taken down; only after
// the m_removed check do requests get to the drive.
NTSTATUS EsataDiskStack::portRequest(IRP* irp)
{
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
        return complete(irp, m_removed ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP:
        switch (location->MinorFunction) {
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Other relation types are not the port's to answer, so the status and information
            // already in the IRP are passed back unchanged.
            if (location->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
                return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            auto* relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0));
            if (!relations)
                return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 1;
            relations->Objects[0] = m_pdo;
            // The receiver of the relations drops one reference for each object and frees the pool
            // block, so a reference must be taken here. Without it the physical device object
            // would lose a reference it still needs.
            ObReferenceObject(m_pdo);
            return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
        }
        case IRP_MN_SURPRISE_REMOVAL: {
            // The disk is gone: requests held at the port fail at once.
            failHeldRequests();
            return complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_CAPABILITIES:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            // Of these requests only a start fails on a removed disk. The stop, query and remove
            // requests still succeed, so a removal in progress can run to its end.
            return complete(irp, m_removed && location->MinorFunction == IRP_MN_START_DEVICE ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
        default:
            return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    case IRP_MJ_POWER:
        // Only a change to device state D3 reaches the chip; other power requests are just
        // acknowledged. The chip pointer is tested inside the call because a disk may be built
        // from firmware alone.
        if (location->MinorFunction == IRP_MN_SET_POWER && location->Parameters.Power.Type == DevicePowerState &&
            location->Parameters.Power.State.DeviceState == PowerDeviceD3)
            onChip([this] {
                if (m_chip)
                    m_chip->powerDown();
            });
        return complete(irp, STATUS_SUCCESS);
    default:
        break;
    }
    if (m_removed)
        return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    // Both kinds of control request can be held until cancelled. Reads and writes go straight to
    // transfer, which draws on the same hang count but ends the request itself.
    switch (location->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
        NTSTATUS held = holdOrRun(irp);
        if (held == STATUS_PENDING)
            return held;
        return portControl(irp);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        NTSTATUS held = holdOrRun(irp);
        if (held == STATUS_PENDING)
            return held;
        return portScsi(irp);
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return transfer(irp);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Serves raw reads and writes, when the controller allows them, by turning the IRP into a
// BlockRequest for the firmware.
NTSTATUS EsataDiskStack::transfer(IRP* irp)
{
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ControllerPolicy& policy = m_config.controller;
    if (!policy.rawTransfers)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // A held transfer ends by the port's own timer.
    int left = m_switches.hangRequests.load();
    // Uses up one unit of the count that holdOrRun uses, but completes the request with a timeout
    // instead of leaving it pending, so no cancel is needed to end it.
    if (left > 0 && m_switches.hangRequests.compare_exchange_strong(left, left - 1))
        return complete(irp, STATUS_IO_TIMEOUT);
    // Parameters.Read is used for writes too, since the read and write parameters share one layout
    // in the stack location.
    ULONG length = location->Parameters.Read.Length;
    // The data is in the mapped MDL when the request has one and otherwise in the system buffer.
    // Having neither is accepted only for a length of zero.
    auto* buffer = static_cast<uint8_t*>(irp->MdlAddress ? irp->MdlAddress->MappedSystemVa : irp->AssociatedIrp.SystemBuffer);
    if (!buffer && length)
        return complete(irp, STATUS_INVALID_PARAMETER);
    BlockRequest request;
    request.offset = static_cast<uint64_t>(location->Parameters.Read.ByteOffset.QuadPart);
    request.length = length;
    request.operation = location->MajorFunction == IRP_MJ_READ ? BlockOperation::Read : BlockOperation::Write;
    if (request.operation == BlockOperation::Write)
        request.data.assign(buffer, buffer + length);
    BlockResult result;
    // A false from onChip is answered as a device that no longer exists, and result is then not
    // looked at. The other handlers follow the same pattern.
    if (!onChip([&] { result = m_firmware.blockRequest(request); }))
        return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    NTSTATUS status = fromBlockError(result);
    if (!NT_SUCCESS(status))
        return complete(irp, status);
    if (request.operation == BlockOperation::Read)
        copyBytes(buffer, result.data.data(), std::min<size_t>(length, result.data.size()));
    return complete(irp, STATUS_SUCCESS, length);
}

// Handles the device controls. Each case first asks the controller policy, where one applies, then
// checks the lengths, and only then reads the buffer. Input and output share one system buffer, so
// the request header is copied to a local before any answer is written over it.
NTSTATUS EsataDiskStack::portControl(IRP* irp)
{
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ControllerPolicy& policy = m_config.controller;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    switch (code) {
    case IOCTL_SCSI_GET_ADDRESS:
        if (out < sizeof(SCSI_ADDRESS))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        copyBytes(buffer, &m_config.address, sizeof(SCSI_ADDRESS));
        return complete(irp, STATUS_SUCCESS, sizeof(SCSI_ADDRESS));
    case IOCTL_DISK_VERIFY: {
        if (!policy.verify)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (in < sizeof(VERIFY_INFORMATION))
            return complete(irp, STATUS_INVALID_PARAMETER);
        VERIFY_INFORMATION verify;
        copyBytes(&verify, buffer, sizeof verify);
        // The verify is counted and its range recorded before the firmware runs, so both also
        // include verifies that fail afterwards.
        ++m_switches.verifies;
        {
            std::lock_guard guard(m_verifyLock);
            m_verifies.emplace_back(static_cast<uint64_t>(verify.StartingOffset.QuadPart), verify.Length);
        }
        BlockRequest request;
        request.operation = BlockOperation::Verify;
        request.offset = static_cast<uint64_t>(verify.StartingOffset.QuadPart);
        request.length = verify.Length;
        BlockResult result;
        if (!onChip([&] { result = m_firmware.blockRequest(request); }))
            return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
        return complete(irp, fromBlockError(result));
    }
    case IOCTL_ATA_PASS_THROUGH: {
        if (!policy.ataPassThrough)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (in < sizeof(ATA_PASS_THROUGH_EX))
            return complete(irp, STATUS_INVALID_PARAMETER);
        ATA_PASS_THROUGH_EX apt;
        copyBytes(&apt, buffer, sizeof apt);
        // A buffered request has one system buffer as large as the longer of the two lengths, so
        // that is the limit for the data area.
        size_t room = std::max(in, out);
        // The offset is checked first, so the subtraction cannot wrap, and the length is compared
        // with what remains instead of being added to the offset. With 560 bytes of room and an
        // offset of 48, a length of 512 passes and 513 is refused.
        if (apt.DataBufferOffset > room || apt.DataTransferLength > room - apt.DataBufferOffset)
            return complete(irp, STATUS_INVALID_PARAMETER);
        AtaRequest request;
        request.taskFile = taskFileOf(apt.CurrentTaskFile);
        request.timeoutSeconds = apt.TimeOutValue;
        // The out flag wins if both are set. With neither flag the request keeps its default
        // direction and carries no data.
        if (apt.AtaFlags & ATA_FLAGS_DATA_OUT) {
            request.direction = TransferDirection::Out;
            request.dataOut.assign(buffer + apt.DataBufferOffset, buffer + apt.DataBufferOffset + apt.DataTransferLength);
        } else if (apt.AtaFlags & ATA_FLAGS_DATA_IN) {
            request.direction = TransferDirection::In;
            request.dataInLength = apt.DataTransferLength;
        }
        AtaResult result;
        if (!onChip([&] {
                // The chip is told the route in the same onChip call as the command, so the
                // setting belongs to this command and not to one that came by another
                // pass-through.
                if (m_chip)
                    m_chip->setTransport(EsataTransport::AtaPassThrough);
                result = m_firmware.ataCommand(request);
            }))
            return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
        if (transferError(result))
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        copyBytes(buffer + apt.DataBufferOffset, result.dataIn.data(), std::min<size_t>(result.dataIn.size(), apt.DataTransferLength));
        // A command the drive refused still completes the IRP with success, and the caller learns
        // of it from these two registers. Only a transferError fails the request itself.
        apt.CurrentTaskFile[0] = result.registers.features;
        apt.CurrentTaskFile[6] = result.registers.command;
        copyBytes(buffer, &apt, sizeof apt);
        return complete(irp, STATUS_SUCCESS, out);
    }
    case IOCTL_IDE_PASS_THROUGH: {
        if (!policy.idePassThrough)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (in < sizeof(IDE_PASS_THROUGH_HEADER))
            return complete(irp, STATUS_INVALID_PARAMETER);
        IDE_PASS_THROUGH_HEADER header;
        copyBytes(&header, buffer, sizeof header);
        // The length check above guarantees that in covers the header, so this subtraction cannot
        // wrap. The data follows the header directly, so there is no offset to check.
        size_t room = std::max(in, out) - sizeof header;
        if (header.DataBufferSize > room)
            return complete(irp, STATUS_INVALID_PARAMETER);
        AtaRequest request;
        request.taskFile = {header.IdeReg.bFeaturesReg, header.IdeReg.bSectorCountReg, header.IdeReg.bSectorNumberReg,
                            header.IdeReg.bCylLowReg, header.IdeReg.bCylHighReg, header.IdeReg.bDriveHeadReg, header.IdeReg.bCommandReg};
        // This header has no direction field, so the direction comes from the command. Anything
        // that is not Out gets the buffer size as its data-in length, including commands classed
        // as None.
        request.direction = smartDirection(request.taskFile);
        if (request.direction == TransferDirection::Out)
            request.dataOut.assign(buffer + sizeof header, buffer + sizeof header + header.DataBufferSize);
        else
            request.dataInLength = header.DataBufferSize;
        AtaResult result;
        if (!onChip([&] {
                if (m_chip)
                    m_chip->setTransport(EsataTransport::IdePassThrough);
                result = m_firmware.ataCommand(request);
            }))
            return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
        if (transferError(result))
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        copyBytes(buffer + sizeof header, result.dataIn.data(), std::min<size_t>(result.dataIn.size(), header.DataBufferSize));
        return complete(irp, STATUS_SUCCESS, std::min<ULONG>(out, sizeof header + header.DataBufferSize));
    }
    case IOCTL_SCSI_PASS_THROUGH: {
        if (!policy.scsiPassThrough)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (in < sizeof(SCSI_PASS_THROUGH))
            return complete(irp, STATUS_INVALID_PARAMETER);
        SCSI_PASS_THROUGH spt;
        copyBytes(&spt, buffer, sizeof spt);
        size_t room = std::max(in, out);
        // Data and sense areas are each checked as offset first, then length against the
        // remainder. The CDB limit of 16 is the size of the Cdb array, from which CdbLength bytes
        // are copied next.
        if (spt.DataBufferOffset > room || spt.DataTransferLength > room - spt.DataBufferOffset || spt.SenseInfoOffset > room ||
            spt.SenseInfoLength > room - spt.SenseInfoOffset || spt.CdbLength > 16)
            return complete(irp, STATUS_INVALID_PARAMETER);
        ScsiRequest request;
        request.cdb.assign(spt.Cdb, spt.Cdb + spt.CdbLength);
        request.timeoutSeconds = spt.TimeOutValue;
        // Every value other than SCSI_IOCTL_DATA_OUT is treated as a read, so a request without
        // data also takes this path with a length of zero.
        if (spt.DataIn == SCSI_IOCTL_DATA_OUT) {
            request.direction = TransferDirection::Out;
            request.dataOut.assign(buffer + spt.DataBufferOffset, buffer + spt.DataBufferOffset + spt.DataTransferLength);
        } else {
            request.direction = TransferDirection::In;
            request.dataInLength = spt.DataTransferLength;
        }
        ScsiResult result;
        if (!onChip([&] { result = m_firmware.scsiCommand(request); }))
            return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
        if (result.outcome == Outcome::TimedOut)
            return complete(irp, STATUS_IO_TIMEOUT);
        // A SCSI error does not fail the IRP: the drive's status byte and sense data go back in
        // the structure. Sense and read data are cut to the space the caller gave, and the lengths
        // are rewritten to what was really copied. If 18 sense bytes arrive for a SenseInfoLength
        // of 8, then 8 are copied and reported.
        spt.ScsiStatus = result.scsiStatus;
        size_t sense = std::min<size_t>(result.sense.size(), spt.SenseInfoLength);
        copyBytes(buffer + spt.SenseInfoOffset, result.sense.data(), sense);
        spt.SenseInfoLength = static_cast<UCHAR>(sense);
        if (request.direction == TransferDirection::In) {
            size_t data = std::min<size_t>(result.dataIn.size(), spt.DataTransferLength);
            copyBytes(buffer + spt.DataBufferOffset, result.dataIn.data(), data);
            spt.DataTransferLength = static_cast<ULONG>(data);
        }
        // The header goes back last, once its status and lengths hold their final values.
        copyBytes(buffer, &spt, sizeof spt);
        return complete(irp, STATUS_SUCCESS, out);
    }
    case SMART_GET_VERSION:
        if (!policy.smartIoctl)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (out < 24)
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        // The shared buffer may still hold the caller's input, so all 24 bytes are cleared before
        // the few non-zero ones are set.
        std::memset(buffer, 0, 24);
        buffer[0] = 1;
        buffer[1] = 1;
        buffer[3] = 1;
        buffer[4] = 7;
        return complete(irp, STATUS_SUCCESS, 24);
    case SMART_RCV_DRIVE_DATA:
    case SMART_SEND_DRIVE_COMMAND: {
        if (!policy.smartIoctl)
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        // Requiring the whole output header here is what keeps the subtraction of its size from
        // out, further down, from wrapping.
        if (in < sizeof(SENDCMDINPARAMS_HEADER) || out < sizeof(SENDCMDOUTPARAMS_HEADER))
            return complete(irp, STATUS_INVALID_PARAMETER);
        SENDCMDINPARAMS_HEADER params;
        copyBytes(&params, buffer, sizeof params);
        AtaRequest request;
        request.taskFile = {params.irDriveRegs.bFeaturesReg, params.irDriveRegs.bSectorCountReg, params.irDriveRegs.bSectorNumberReg,
                            params.irDriveRegs.bCylLowReg, params.irDriveRegs.bCylHighReg, params.irDriveRegs.bDriveHeadReg, params.irDriveRegs.bCommandReg};
        request.direction = smartDirection(request.taskFile);
        if (request.direction == TransferDirection::Out)
            request.dataOut.assign(buffer + sizeof params, buffer + std::min<size_t>(in, sizeof params + 512));
        else
            request.dataInLength = 512;
        AtaResult result;
        if (!onChip([&] {
                if (m_chip)
                    m_chip->setTransport(EsataTransport::SmartIoctl);
                result = m_firmware.ataCommand(request);
            }))
            return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
        if (transferError(result))
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        SENDCMDOUTPARAMS_HEADER answer{};
        size_t data = std::min<size_t>(result.dataIn.size(), out - sizeof answer);
        answer.cBufferSize = static_cast<ULONG>(data);
        // As with the ATA pass-through, a command the drive refused completes with success; the
        // failure and the error register are reported in DriverStatus.
        answer.DriverStatus.bDriverError = result.failed() ? 1 : 0;
        answer.DriverStatus.bIDEError = result.failed() ? result.registers.features : 0;
        copyBytes(buffer + sizeof answer, result.dataIn.data(), data);
        copyBytes(buffer, &answer, sizeof answer);
        return complete(irp, STATUS_SUCCESS, sizeof answer + data);
    }
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Runs the SMART miniport requests, which arrive in an SRB as an SRB_IO_CONTROL followed by the
// command parameters. The length check covers both headers before either is read. From the
// signature check on, each outcome is set both in SrbStatus and in the IRP status, since a caller
// may look at either.
NTSTATUS EsataDiskStack::portScsi(IRP* irp)
{
    SCSI_REQUEST_BLOCK* srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (!srb || srb->Function != SRB_FUNCTION_IO_CONTROL || !srb->DataBuffer || srb->DataTransferLength < sizeof(SRB_IO_CONTROL) + sizeof(SENDCMDINPARAMS_HEADER))
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto* data = static_cast<uint8_t*>(srb->DataBuffer);
    SRB_IO_CONTROL control;
    copyBytes(&control, data, sizeof control);
    // The signature is eight bytes with no terminator, hence memcmp with a fixed length.
    if (!m_config.controller.smartMiniport || std::memcmp(control.Signature, "SCSIDISK", 8) != 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
    uint8_t* params = data + sizeof control;
    SENDCMDINPARAMS_HEADER header;
    copyBytes(&header, params, sizeof header);
    AtaRequest request;
    request.taskFile = {header.irDriveRegs.bFeaturesReg, header.irDriveRegs.bSectorCountReg, header.irDriveRegs.bSectorNumberReg,
                        header.irDriveRegs.bCylLowReg, header.irDriveRegs.bCylHighReg, header.irDriveRegs.bDriveHeadReg, header.irDriveRegs.bCommandReg};
    // Identify sets the command register itself, whatever the caller put there. The SMART codes
    // run the registers exactly as sent, so the control code only decides whether the request is
    // accepted.
    switch (control.ControlCode) {
    case IOCTL_SCSI_MINIPORT_IDENTIFY:
        request.taskFile.command = 0xEC;
        break;
    case IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS:
    case IOCTL_SCSI_MINIPORT_READ_SMART_LOG:
    case IOCTL_SCSI_MINIPORT_WRITE_SMART_LOG:
    case IOCTL_SCSI_MINIPORT_RETURN_STATUS:
        break;
    default:
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
    size_t room = srb->DataTransferLength - sizeof control;
    request.direction = smartDirection(request.taskFile);
    if (request.direction == TransferDirection::Out)
        request.dataOut.assign(params + sizeof header, params + std::min<size_t>(room, sizeof header + 512));
    else if (request.direction == TransferDirection::In)
        request.dataInLength = 512;
    AtaResult result;
    if (!onChip([&] {
            if (m_chip)
                m_chip->setTransport(EsataTransport::SmartMiniport);
            result = m_firmware.ataCommand(request);
        })) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    }
    if (transferError(result)) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return complete(irp, STATUS_IO_DEVICE_ERROR);
    }
    SENDCMDOUTPARAMS_HEADER answer{};
    size_t bytes = std::min<size_t>(result.dataIn.size(), room - sizeof answer);
    answer.cBufferSize = static_cast<ULONG>(bytes);
    answer.DriverStatus.bDriverError = result.failed() ? 1 : 0;
    // The answer overwrites the parameters in place. That works because header and any outgoing
    // data were copied before the command ran.
    copyBytes(params, &answer, sizeof answer);
    copyBytes(params + sizeof answer, result.dataIn.data(), bytes);
    // The length handed back counts the control header, the answer header and the data actually
    // returned, so the caller can tell how much of its buffer is valid.
    srb->DataTransferLength = static_cast<ULONG>(sizeof control + sizeof answer + bytes);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return complete(irp, STATUS_SUCCESS);
}

} // namespace nsh::simulator::kernelhost
