// TELMUDRV's exchange with the eSATA bridge chip: the 512-byte exchange block carried by one of
// seven access methods, the knock that arms the R_V methods, retries and redos, and SMART requests
// through the SCSI miniport. Every routine here runs under the disk lock of its handle.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

#include <algorithm>
#include <cstring>

namespace {

void delayHalfSecond()
{
    LARGE_INTEGER pause;
    // A negative value is relative time in units of 100 ns: 5,000,000 of them make half a second.
    pause.QuadPart = -5000000;
    KeDelayExecutionThread(KernelMode, 0, &pause);
}

// Moves no data to the caller. The knocks, markers and SDV bytes use it because the starting
// sector itself carries the information. Offset and length are in bytes.
NTSTATUS verify(DEVICE_OBJECT* exchange, ULONGLONG offset, ULONG length, ULONG timeout)
{
    VERIFY_INFORMATION information{};
    information.StartingOffset.QuadPart = static_cast<LONGLONG>(offset);
    information.Length = length;
    LARGE_INTEGER wait = telmu_relative_seconds(timeout);
    IO_STATUS_BLOCK iosb{};
    return telmu_lower_ioctl(exchange, IOCTL_DISK_VERIFY, &information, sizeof information, nullptr, 0, &wait, &iosb);
}

// Copies the two bytes instead of casting the pointer, so the read does not depend on alignment.
USHORT payloadLength(const UCHAR* block)
{
    USHORT length;
    std::memcpy(&length, block + TELMU_BLOCK_LENGTH, 2);
    return length;
}

void setMethodCode(UCHAR* block, char a, char b)
{
    block[TELMU_BLOCK_METHOD] = static_cast<UCHAR>(a);
    block[TELMU_BLOCK_METHOD + 1] = static_cast<UCHAR>(b);
}

// Tells a transport failure worth another attempt from a final one. Success also yields false,
// which is how the send loop ends after a good transfer.
bool retriedOnSend(TelmuMethodTag method, NTSTATUS status)
{
    if (status == STATUS_IO_DEVICE_ERROR || status == STATUS_IO_TIMEOUT)
        return true;
    // The BM1 mailbox lies beyond the end of the disk, so a complaint about a sector that does not
    // exist can come from the access itself and is tried again.
    return method == TELMU_METHOD_BM1 && status == STATUS_NONEXISTENT_SECTOR;
}

bool retriedOnRead(TelmuMethodTag method, NTSTATUS status)
{
    // A failed transfer of these two methods ends the answer step at once. Their bad or busy
    // answers still go round the loop, because those are judged after the transfer.
    if (method == TELMU_METHOD_FPT || method == TELMU_METHOD_UPT)
        return false;
    if (status == STATUS_IO_DEVICE_ERROR || status == STATUS_IO_TIMEOUT)
        return true;
    return method == TELMU_METHOD_BM1 && status == STATUS_NONEXISTENT_SECTOR;
}

// ATA_PASS_THROUGH_EX of a SMART log command of log 0xA4, with the block as its data.
NTSTATUS ataLog(TelmuHandleContext* hc, DEVICE_OBJECT* exchange, bool write, ULONG timeout)
{
    // The request is assembled in the work area, so the block stays whole if the transfer fails
    // and the attempt has to be repeated.
    UCHAR* work = hc->Work;
    const ULONG header = sizeof(ATA_PASS_THROUGH_EX);
    std::memset(work, 0, header + TELMU_SECTOR);
    ATA_PASS_THROUGH_EX apt{};
    apt.Length = header;
    apt.AtaFlags = write ? ATA_FLAGS_DATA_OUT : ATA_FLAGS_DATA_IN;
    apt.DataTransferLength = TELMU_SECTOR;
    // The time limit for the lower driver; the wait for the request below uses the timeout
    // argument.
    apt.TimeOutValue = hc->Timeout;
    apt.DataBufferOffset = header;
    // In task file order: features, sector count 1, log address in the sector number, the two
    // SMART signature bytes in the cylinder registers, device, command, reserved.
    const UCHAR taskFile[8] = {write ? SMART_WRITE_LOG : SMART_READ_LOG, 1, 0xA4, SMART_CYL_LOW, SMART_CYL_HI, 0, ATA_SMART, 0};
    std::memcpy(apt.CurrentTaskFile, taskFile, 8);
    std::memcpy(work, &apt, header);
    if (write)
        std::memcpy(work + header, hc->Block, TELMU_SECTOR);
    LARGE_INTEGER wait = telmu_relative_seconds(timeout);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = telmu_lower_ioctl(exchange, IOCTL_ATA_PASS_THROUGH, work, header + TELMU_SECTOR, work, header + TELMU_SECTOR, &wait, &iosb);
    // The block is replaced only after a successful read; a failed one leaves its old contents.
    if (NT_SUCCESS(status) && !write)
        std::memcpy(hc->Block, work + header, TELMU_SECTOR);
    return status;
}

// SCSI_PASS_THROUGH of the vendor command 0xE4: sense bytes, then the data.
NTSTATUS vendorCommand(TelmuHandleContext* hc, DEVICE_OBJECT* exchange, bool dataIn, ULONG dataLength, ULONG timeout, ULONG* senseReturned)
{
    UCHAR* work = hc->Work;
    const ULONG header = sizeof(SCSI_PASS_THROUGH);
    const ULONG sense = 16;
    // The sense bytes sit between header and data, so the data starts at header + 16. Both offsets
    // in the request count from the start of the work area.
    const ULONG total = header + sense + dataLength;
    std::memset(work, 0, total);
    SCSI_PASS_THROUGH spt{};
    spt.Length = header;
    spt.CdbLength = 10;
    spt.SenseInfoLength = sense;
    spt.DataIn = dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    spt.DataTransferLength = dataLength;
    spt.TimeOutValue = hc->Timeout;
    spt.DataBufferOffset = header + sense;
    spt.SenseInfoOffset = header;
    const UCHAR* block = hc->Block;
    // Bytes 2 to 4 of the CDB carry the block's command bytes 10, 12 and 13; byte 11, the status,
    // is left out. Bytes 7 and 8 hold the length with the high byte first, so 512 becomes 0x02,
    // 0x00.
    UCHAR cdb[10] = {0xE4, 0, block[TELMU_BLOCK_COMMAND], block[TELMU_BLOCK_COMMAND + 2], block[TELMU_BLOCK_COMMAND + 3], 0, 0,
                     static_cast<UCHAR>(dataLength >> 8), static_cast<UCHAR>(dataLength), 0};
    std::memcpy(spt.Cdb, cdb, sizeof cdb);
    std::memcpy(work, &spt, header);
    if (!dataIn)
        std::memcpy(work + header + sense, block, dataLength);
    LARGE_INTEGER wait = telmu_relative_seconds(timeout);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = telmu_lower_ioctl(exchange, IOCTL_SCSI_PASS_THROUGH, work, total, work, total, &wait, &iosb);
    if (NT_SUCCESS(status)) {
        // The lower driver writes the sense length it really returned back into the header. The
        // caller needs it to know which sense bytes are valid; on failure senseReturned keeps the
        // caller's value.
        SCSI_PASS_THROUGH answered;
        std::memcpy(&answered, work, header);
        *senseReturned = answered.SenseInfoLength;
        if (dataIn)
            std::memcpy(hc->Block, work + header + sense, std::min(dataLength, TELMU_SECTOR));
    }
    return status;
}

// A SENDCMDINPARAMS of a SMART command in the handle's work area behind the SRB_IO_CONTROL.
UCHAR* smartParameters(TelmuHandleContext* hc, UCHAR features, UCHAR sectorNumber)
{
    // This is the place where telmu_smart_miniport expects its parameters, so the result can be
    // handed over as prepared without another copy.
    UCHAR* params = hc->Work + sizeof(SRB_IO_CONTROL);
    std::memset(params, 0, TELMU_SMART_LENGTH);
    SENDCMDINPARAMS_HEADER header{};
    header.cBufferSize = 32;
    header.irDriveRegs = {features, 1, sectorNumber, SMART_CYL_LOW, SMART_CYL_HI, 0, ATA_SMART, 0};
    std::memcpy(params, &header, sizeof header);
    return params;
}

// The answer overwrites the input parameters in place, so the same address is now read as output
// parameters. A request can succeed as a whole and still report a drive error here.
UCHAR driverError(const UCHAR* params)
{
    SENDCMDOUTPARAMS_HEADER out;
    std::memcpy(&out, params, sizeof out);
    return out.DriverStatus.bDriverError;
}

} // namespace

// Verifies three places in a fixed order: sector 20 at byte 10240, sector 291 at byte 148992, then
// the caller's sector. The label only marks the trace.
NTSTATUS telmu_knock(const char* label, DEVICE_OBJECT* exchange, ULONG sector, ULONG timeout, IO_STATUS_BLOCK* status)
{
    status->Status = STATUS_SUCCESS;
    status->Information = 0;
    if (!exchange)
        return status->Status = STATUS_DEVICE_OFF_LINE;
    DbgPrint("%s IOCTL_DISK_VERIFY\n", label);
    // The results of the first two verifies are dropped; the last one alone decides the status.
    verify(exchange, ULONGLONG(TELMU_KNOCK_FIRST) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout);
    verify(exchange, ULONGLONG(TELMU_KNOCK_SECOND) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout);
    return status->Status = verify(exchange, ULONGLONG(sector) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout);
}

// Runs whole exchanges, send then answer, until one ends with something other than
// STATUS_DEVICE_PROTOCOL_ERROR, the sign from telmu_read_reply that the chip wants the command
// again. If every exchange ends that way, that status goes to the caller.
NTSTATUS telmu_remote_command(TelmuDeviceContext* control, TelmuHandleContext* hc, DEVICE_OBJECT* exchange, DEVICE_OBJECT*, IRP*, UCHAR* buffer, ULONG requestLength, ULONG answerLength, ULONG timeout, IO_STATUS_BLOCK* status)
{
    status->Status = STATUS_SUCCESS;
    status->Information = 0;
    if (!exchange)
        return STATUS_DEVICE_OFF_LINE;
    NTSTATUS result = STATUS_SUCCESS;
    IO_STATUS_BLOCK knock{};
    // Each redo also gets one attempt fewer in both steps. With Retries at 6 there are up to four
    // exchanges with 6, 5, 4 and 3 attempts; with Retries at 2 there are two, with 2 and 1.
    for (ULONG i = 0; i < 4 && i < hc->Retries; ++i) {
        if (i > 0 && hc->Transfer == TELMU_TRANSFER_R_V)
            telmu_knock("CNF", exchange, TELMU_KNOCK_LAST, timeout, &knock);
        // Every exchange starts from a cleared block: its payload length tells the answer step
        // of FPT and UPT whether this exchange sent a payload, so a length left by an earlier
        // exchange would pass that exchange's answer off as this one's, with nothing read.
        std::memset(hc->Block, 0, TELMU_SECTOR);
        // A redo can send from the same buffer, because telmu_read_reply asks for it before
        // copying any of the answer there.
        result = requestLength ? telmu_send_request(control, hc, exchange, hc->Retries - i, buffer, requestLength, timeout, status) : STATUS_SUCCESS;
        status->Information = 0;
        if (NT_SUCCESS(result) && answerLength)
            result = telmu_read_reply(control, hc, exchange, hc->Retries - i, buffer, answerLength, timeout, status);
        if (result != STATUS_DEVICE_PROTOCOL_ERROR)
            break;
    }
    status->Status = result;
    return result;
}

// Builds the block from the command head and payload in the buffer and carries it by the handle's
// method, repeating transport failures. For FPT and UPT it may also leave the chip's answer in the
// block, or send nothing, so telmu_read_reply has to follow with the block unchanged.
NTSTATUS telmu_send_request(TelmuDeviceContext*, TelmuHandleContext* hc, DEVICE_OBJECT* exchange, ULONG attemptsLeft, const UCHAR* buffer, ULONG requestLength, ULONG timeout, IO_STATUS_BLOCK* status)
{
    if (attemptsLeft == 0)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS result = STATUS_INVALID_DEVICE_STATE;
    IO_STATUS_BLOCK iosb{};
    // A request shorter than the head has no payload; without the test the unsigned subtraction
    // would wrap to a huge length. Bytes beyond TELMU_MAX_PAYLOAD are not sent.
    ULONG payload = requestLength >= TELMU_COMMAND_HEAD ? requestLength - TELMU_COMMAND_HEAD : 0;
    payload = std::min(payload, TELMU_MAX_PAYLOAD);
    for (ULONG c = 0; c < attemptsLeft; ++c) {
        if (c > 0) {
            delayHalfSecond();
            // The first three attempts go without a new knock. With five attempts, each from the
            // second on is preceded by the pause, and the fourth and fifth by a knock as well.
            if (c >= 3 && hc->Transfer == TELMU_TRANSFER_R_V)
                telmu_knock("REQ", exchange, TELMU_KNOCK_LAST, timeout, &iosb);
        }
        UCHAR* block = hc->Block;
        std::memset(block, 0, TELMU_SECTOR);
        std::memcpy(block + TELMU_BLOCK_COMMAND, buffer, std::min(requestLength, TELMU_COMMAND_HEAD));
        std::memcpy(block + TELMU_BLOCK_PAYLOAD, buffer + TELMU_COMMAND_HEAD, payload);
        auto length = static_cast<USHORT>(payload);
        std::memcpy(block + TELMU_BLOCK_LENGTH, &length, 2);
        std::memcpy(block, TELMU_SIGNATURE, 8);
        switch (hc->Method) {
        case TELMU_METHOD_BM1:
            setMethodCode(block, hc->MethodCode[0], hc->MethodCode[1]);
            // Marks the coming mailbox access as a request; the answer step verifies sector 16
            // instead. The result is ignored, and the write decides the outcome.
            verify(exchange, ULONGLONG(TELMU_BM1_REQUEST_SECTOR) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout);
            // The mailbox lies past the end of the disk; a mailbox on the disk would be data.
            if (hc->DiskSize == 0 || hc->Mailbox < hc->DiskSize)
                return status->Status = STATUS_INVALID_DEVICE_STATE;
            result = telmu_lower_fsd(exchange, IRP_MJ_WRITE, 0, block, TELMU_SECTOR, hc->Mailbox, &iosb);
            break;
        case TELMU_METHOD_APT:
            setMethodCode(block, 'A', 'P');
            result = ataLog(hc, exchange, true, timeout);
            break;
        case TELMU_METHOD_FPT:
        case TELMU_METHOD_UPT: {
            if (hc->Method == TELMU_METHOD_FPT)
                setMethodCode(block, 'F', 'P');
            else
                setMethodCode(block, 'U', 'P');
            // Without payload nothing is sent yet. The command stays in the block with length
            // zero, and the answer step issues it in the CDB of its data-in transfer.
            if (payload == 0)
                return status->Status = STATUS_SUCCESS;
            ULONG sense = 0;
            // Sends only the used part of the block: 16 bytes ahead of the payload plus the
            // payload, so 20 payload bytes make a transfer of 36.
            result = vendorCommand(hc, exchange, false, payload + TELMU_BLOCK_PAYLOAD, timeout, &sense);
            if (NT_SUCCESS(result)) {
                // In fixed-format sense data the key is the low half of byte 2 and the information
                // field is bytes 3 to 6. Hence at least 3 returned bytes are needed to judge the
                // key and at least 7 to take the four answer bytes.
                const UCHAR* senseBytes = hc->Work + sizeof(SCSI_PASS_THROUGH);
                // The chip answers in the information bytes of sense data that report no error;
                // any other sense key is the bridge failing the transfer (the chip never had the
                // block), and its zero information bytes are no answer.
                if (sense >= 3 && (senseBytes[2] & 0x0F) != 0)
                    result = STATUS_IO_DEVICE_ERROR;
                else if (sense >= 7)
                    std::memcpy(block + TELMU_BLOCK_COMMAND, senseBytes + 3, 4);
                else
                    std::memset(block, 0, 8); // no answer in the sense data: the answer step refuses it
            }
            break;
        }
        // Both methods send the same way and differ only in how the answer is fetched.
        case TELMU_METHOD_IPT:
        case TELMU_METHOD_SDV: {
            setMethodCode(block, 'S', 'V');
            bool ok = NT_SUCCESS(verify(exchange, ULONGLONG(TELMU_SDV_START_SECTOR) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout));
            // One verify for each block byte: the value 0x41 goes out as sector 256 + 65 = 321. A
            // payload of 10 bytes takes 26 of these besides the start and end markers, and the
            // first failure stops the sequence.
            for (ULONG b = 0; ok && b < payload + TELMU_BLOCK_PAYLOAD; ++b)
                ok = NT_SUCCESS(verify(exchange, ULONGLONG(TELMU_SDV_BYTE_SECTOR | block[b]) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout));
            ok = ok && NT_SUCCESS(verify(exchange, ULONGLONG(TELMU_SDV_END_SECTOR) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout));
            // Returns from inside the loop, so a broken sequence is not repeated here, and every
            // failure is reported as the device being off line.
            return status->Status = ok ? STATUS_SUCCESS : STATUS_DEVICE_OFF_LINE;
        }
        case TELMU_METHOD_SRW: {
            setMethodCode(block, 'S', 'W');
            UCHAR* params = smartParameters(hc, SMART_WRITE_LOG, 0xA4);
            // The block goes directly behind the parameter header, as the data of the log write.
            std::memcpy(params + sizeof(SENDCMDINPARAMS_HEADER), block, TELMU_SECTOR);
            result = telmu_smart_miniport(hc, IOCTL_SCSI_MINIPORT_WRITE_SMART_LOG, exchange, params, nullptr, 544, 544, timeout, &iosb);
            if (NT_SUCCESS(result) && driverError(params))
                result = STATUS_IO_DEVICE_ERROR;
            break;
        }
        default:
            return status->Status = STATUS_INVALID_DEVICE_STATE;
        }
        // Success and final errors both leave here; when the attempts run out, the last error is
        // returned.
        if (!retriedOnSend(hc->Method, result))
            break;
    }
    return status->Status = result;
}

// Fetches the answer block by the handle's method, checks it, and returns the command head
// followed by the payload, with their total in Information. Transport errors, bad blocks and busy
// answers share one count of attempts, while a redo status is passed up for telmu_remote_command
// to handle.
NTSTATUS telmu_read_reply(TelmuDeviceContext*, TelmuHandleContext* hc, DEVICE_OBJECT* exchange, ULONG attemptsLeft, UCHAR* buffer, ULONG answerLength, ULONG timeout, IO_STATUS_BLOCK* status)
{
    status->Information = 0;
    if (attemptsLeft == 0)
        return status->Status = STATUS_INVALID_DEVICE_STATE;
    NTSTATUS result = STATUS_INVALID_DEVICE_STATE;
    IO_STATUS_BLOCK iosb{};
    UCHAR lastSts = 0;
    UCHAR* block = hc->Block;
    for (ULONG r = 0; r < attemptsLeft; ++r) {
        if (r > 0) {
            // A busy chip is asked again without the half-second pause, but under R_V with a knock
            // each time. Other failures pause first and knock only from the fourth attempt on.
            if (lastSts == TELMU_STS_BUSY) {
                if (hc->Transfer == TELMU_TRANSFER_R_V)
                    telmu_knock("RES", exchange, TELMU_KNOCK_LAST, timeout, &iosb);
            } else {
                delayHalfSecond();
                if (r >= 3 && hc->Transfer == TELMU_TRANSFER_R_V)
                    telmu_knock("ANS", exchange, TELMU_KNOCK_LAST, timeout, &iosb);
            }
        }
        // Cleared on each attempt, so that a transport error or bad block following a busy answer
        // gets the pause again.
        lastSts = 0;
        switch (hc->Method) {
        case TELMU_METHOD_BM1:
            verify(exchange, ULONGLONG(TELMU_BM1_ANSWER_SECTOR) * TELMU_SECTOR, TELMU_VERIFY_LENGTH, timeout);
            result = telmu_lower_fsd(exchange, IRP_MJ_READ, 0, block, TELMU_SECTOR, hc->Mailbox, &iosb);
            break;
        case TELMU_METHOD_APT:
            result = ataLog(hc, exchange, false, timeout);
            break;
        case TELMU_METHOD_FPT:
        case TELMU_METHOD_UPT:
            // A nonzero length means the send step transferred a payload and put the sense answer
            // into the block. Clearing the length gives that answer no payload, and makes a
            // further attempt, say after a busy status, read from the device instead of judging
            // the same bytes again.
            if (payloadLength(block) != 0) {
                // A command with payload was answered in the sense data of its own transfer.
                std::memset(block + TELMU_BLOCK_LENGTH, 0, 2);
                result = STATUS_SUCCESS;
            } else {
                ULONG sense = 0;
                // The block still holds the command left by the send step, and vendorCommand
                // builds its CDB from it.
                result = vendorCommand(hc, exchange, true, TELMU_SECTOR, timeout, &sense);
            }
            break;
        case TELMU_METHOD_IPT: {
            UCHAR* work = hc->Work;
            IDE_PASS_THROUGH_HEADER header{};
            header.IdeReg = {SMART_READ_LOG, 1, 0xA4, SMART_CYL_LOW, SMART_CYL_HI, 0, ATA_SMART, 0};
            header.DataBufferSize = TELMU_SECTOR;
            std::memset(work, 0, sizeof header + TELMU_SECTOR);
            std::memcpy(work, &header, sizeof header);
            LARGE_INTEGER wait = telmu_relative_seconds(timeout);
            result = telmu_lower_ioctl(exchange, IOCTL_IDE_PASS_THROUGH, work, sizeof header + TELMU_SECTOR, work, sizeof header + TELMU_SECTOR, &wait, &iosb);
            if (NT_SUCCESS(result))
                std::memcpy(block, work + sizeof header, TELMU_SECTOR);
            break;
        }
        case TELMU_METHOD_SDV: {
            UCHAR* params = smartParameters(hc, SMART_READ_ATTRIBUTES, 0);
            result = telmu_smart_miniport(hc, IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS, exchange, params, nullptr, 32, 544, timeout, &iosb);
            // Falls back to the disk class request for SMART data. Its output goes to the same
            // params address as the miniport's answer, so the decoding below serves both routes.
            if (result == STATUS_NOT_SUPPORTED) {
                UCHAR request[544] = {};
                std::memcpy(request, params, sizeof(SENDCMDINPARAMS_HEADER));
                LARGE_INTEGER wait = telmu_relative_seconds(timeout);
                result = telmu_lower_ioctl(exchange, SMART_RCV_DRIVE_DATA, request, sizeof(SENDCMDINPARAMS_HEADER), params, 544, &wait, &iosb);
            }
            if (!NT_SUCCESS(result))
                break;
            // Compact layout: signature in bytes 0 to 7, command in 8 to 11, length in 12 and 13,
            // payload from 14.
            const UCHAR* compact = params + sizeof(SENDCMDOUTPARAMS_HEADER) + TELMU_SDV_ANSWER;
            USHORT length;
            std::memcpy(&length, compact + 12, 2);
            std::memset(block, 0, TELMU_SECTOR);
            if (std::memcmp(compact, TELMU_SIGNATURE, 8) != 0 || length > TELMU_SDV_MAX_PAYLOAD)
                break; // the check below finds no signature: a bad answer
            std::memcpy(block, TELMU_SIGNATURE, 8);
            // The compact answer carries no method code, so it is filled in here to give the block
            // its usual form.
            setMethodCode(block, 'S', 'V');
            std::memcpy(block + TELMU_BLOCK_COMMAND, compact + 8, 4);
            std::memcpy(block + TELMU_BLOCK_LENGTH, &length, 2);
            std::memcpy(block + TELMU_BLOCK_PAYLOAD, compact + 14, length);
            break;
        }
        case TELMU_METHOD_SRW: {
            UCHAR* params = smartParameters(hc, SMART_READ_LOG, 0xA4);
            result = telmu_smart_miniport(hc, IOCTL_SCSI_MINIPORT_READ_SMART_LOG, exchange, params, nullptr, 32, 544, timeout, &iosb);
            if (NT_SUCCESS(result) && driverError(params))
                result = STATUS_IO_DEVICE_ERROR;
            if (NT_SUCCESS(result))
                std::memcpy(block, params + sizeof(SENDCMDOUTPARAMS_HEADER), TELMU_SECTOR);
            break;
        }
        default:
            return status->Status = STATUS_INVALID_DEVICE_STATE;
        }
        if (!NT_SUCCESS(result)) {
            if (retriedOnRead(hc->Method, result))
                continue;
            // Errors that another attempt is not expected to cure end the step at once.
            return status->Status = result;
        }
        // The length is checked before it is used for copying. A block that fails either test
        // counts as a failed attempt, not as an answer.
        if (std::memcmp(block, TELMU_SIGNATURE, 8) != 0 || payloadLength(block) > TELMU_MAX_PAYLOAD) {
            if (g_telmuDriver && (g_telmuDriver->BreakFlags & TELMU_BREAK_DATA)) {
                DbgPrint("Received Bad Data Break\n");
                DbgBreakPoint();
            }
            result = STATUS_DEVICE_DATA_ERROR;
            continue;
        }
        UCHAR sts = block[TELMU_BLOCK_STS];
        lastSts = sts;
        if (sts == TELMU_STS_BUSY) {
            // The status the caller gets if the chip is still busy when the attempts run out.
            result = STATUS_DEVICE_DATA_ERROR;
            continue;
        }
        // Leaves before the buffer is written, because the caller's request must survive for the
        // next exchange.
        if (sts == TELMU_STS_REDO_8 || sts == TELMU_STS_REDO_9 || sts == TELMU_STS_REDO_B || sts == TELMU_STS_REDO_C)
            return status->Status = STATUS_DEVICE_PROTOCOL_ERROR;
        std::memcpy(buffer, block + TELMU_BLOCK_COMMAND, TELMU_COMMAND_HEAD);
        ULONG length = payloadLength(block);
        if (answerLength < TELMU_COMMAND_HEAD || length > answerLength - TELMU_COMMAND_HEAD)
            return status->Status = STATUS_BUFFER_TOO_SMALL;
        std::memcpy(buffer + TELMU_COMMAND_HEAD, block + TELMU_BLOCK_PAYLOAD, length);
        // An answer taken from sense data has length zero here, so it is reported as the head
        // alone.
        status->Information = length + TELMU_COMMAND_HEAD;
        return status->Status = result;
    }
    return status->Status = result;
}

// Wraps SMART parameters in an SRB_IO_CONTROL and sends them in an SRB straight to the given
// device, waiting for completion. The answer comes back over the parameters in the work area, so
// the request is no longer there afterwards.
NTSTATUS telmu_smart_miniport(TelmuHandleContext* hc, ULONG code, DEVICE_OBJECT* device, const UCHAR* prepared, UCHAR* buffer, ULONG inputLength, ULONG outputLength, ULONG timeout, IO_STATUS_BLOCK* status)
{
    status->Status = STATUS_SUCCESS;
    status->Information = 0;
    if (outputLength > TELMU_SMART_LENGTH)
        return status->Status = STATUS_INVALID_BUFFER_SIZE;
    if (!device)
        return status->Status = STATUS_DEVICE_OFF_LINE;
    UCHAR* work = hc->Work;
    UCHAR* params = work + sizeof(SRB_IO_CONTROL);
    // When prepared is given, only its being non-null matters: neither its address nor inputLength
    // is used, and the parameters are taken from the work area.
    if (!prepared) {
        std::memset(params, 0, TELMU_SMART_LENGTH);
        std::memcpy(params, buffer, std::min(inputLength, TELMU_SMART_LENGTH));
    }
    SRB_IO_CONTROL control{};
    control.HeaderLength = sizeof(SRB_IO_CONTROL);
    // The signature field is eight bytes with no room for a terminator, hence the copy by length.
    std::memcpy(control.Signature, "SCSIDISK", 8);
    control.Timeout = hc->Timeout;
    control.ControlCode = code;
    control.ReturnCode = 0;
    control.Length = TELMU_SMART_LENGTH;
    std::memcpy(work, &control, sizeof control);
    SENDCMDINPARAMS_HEADER header;
    // Buffer size and drive number are set here for both kinds of caller, replacing whatever they
    // supplied, so the target is the handle's own disk.
    std::memcpy(&header, params, sizeof header);
    header.cBufferSize = 32;
    header.bDriveNumber = hc->ScsiAddress.TargetId;
    std::memcpy(params, &header, sizeof header);

    SCSI_REQUEST_BLOCK* srb = &hc->Srb;
    std::memset(srb, 0, sizeof *srb);
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    srb->PathId = hc->ScsiAddress.PathId;
    srb->TargetId = hc->ScsiAddress.TargetId;
    srb->Lun = hc->ScsiAddress.Lun;
    srb->QueueTag = 0xFF;
    srb->QueueAction = 0x20;
    srb->SrbFlags = 0x100140;
    srb->DataTransferLength = sizeof(SRB_IO_CONTROL) + TELMU_SMART_LENGTH;
    srb->TimeOutValue = hc->Timeout;
    srb->DataBuffer = work;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    IO_STATUS_BLOCK iosb{};
    // Used only to get an IRP tied to the event and status block; the stack location is then
    // rewritten as a SCSI request. The I/O manager frees such an IRP on completion, so it must not
    // be freed here.
    IRP* irp = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, 1, &event, &iosb);
    if (!irp)
        return status->Status = STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = IRP_MN_SCSI_CLASS;
    next->Parameters.Scsi.Srb = srb;
    // The SRB has to name its IRP before the call, since the lower driver may work on it at once.
    srb->OriginalRequest = irp;
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        LARGE_INTEGER wait = telmu_relative_seconds(timeout);
        if (KeWaitForSingleObject(&event, Executive, KernelMode, 0, &wait) == STATUS_TIMEOUT) {
            // Asks for the bus to be enumerated again, as a device that stopped answering may be
            // gone.
            IoInvalidateDeviceRelations(hc->Pdo, BusRelations);
            IoCancelIrp(irp);
            // Cancelling only asks for an early end. The event and status block are on this stack,
            // and the SRB and data in the handle, so returning before the IRP completes would let
            // the lower driver write into reused memory.
            KeWaitForSingleObject(&event, Executive, KernelMode, 0, nullptr);
            return status->Status = STATUS_IO_TIMEOUT;
        }
    }
    if (!NT_SUCCESS(iosb.Status))
        return status->Status = iosb.Status;
    SENDCMDOUTPARAMS_HEADER out;
    std::memcpy(&out, params, sizeof out);
    // The lower driver sets this to the number of bytes it really transferred, counting the
    // SRB_IO_CONTROL.
    ULONG returned = srb->DataTransferLength;
    const ULONG head = sizeof(SRB_IO_CONTROL) + sizeof(SENDCMDOUTPARAMS_HEADER);
    // The answer must hold both headers and as much data as it claims. The last test bounds the
    // claimed size by itself, which also catches a value so large that the sum before it wraps.
    if (returned < head || returned < out.cBufferSize + head || out.cBufferSize > TELMU_SMART_LENGTH - sizeof(SENDCMDOUTPARAMS_HEADER))
        return status->Status = STATUS_SHORT_SMART_ANSWER;
    ULONG answer = out.cBufferSize + sizeof(SENDCMDOUTPARAMS_HEADER);
    NTSTATUS result = STATUS_SUCCESS;
    // A larger answer is cut to the output length. STATUS_BUFFER_OVERFLOW is a warning and fails
    // NT_SUCCESS, yet the cut data and its length are still delivered.
    if (answer > outputLength) {
        answer = outputLength;
        result = STATUS_BUFFER_OVERFLOW;
    }
    if (!prepared)
        std::memcpy(buffer, params, answer);
    status->Information = answer;
    return status->Status = result;
}
