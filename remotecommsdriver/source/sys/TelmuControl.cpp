// TELMUDRV's control requests on the control device (telmu_ioctl) and its raw sector transfers
// (telmu_read_write); requests that arrive on a filter device go to the filter rules.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// __DATE__ gives 11 characters and __TIME__ 8, so with the space between them this is 20
// characters. That exact width is relied on twice: TelmuDiskCountsHeader::built takes 20 bytes
// with no NUL, and the version string comes to 26 + 20 + 1 = 47 bytes, which the assert holds
// against TELMU_VERSION_LENGTH.
#define TELMU_BUILT __DATE__ " " __TIME__
const char kVersion[] = "V1.25.0000.0000 (R) Built " TELMU_BUILT;
static_assert(sizeof(kVersion) == TELMU_VERSION_LENGTH);

// How telmu_ioctl vets a request before dispatch. None skips telmu_check_request, so the request's
// own code must test its lengths and cope with a null handle context. Mode passes the caller's
// real processor mode, so user-mode callers need the privilege. NoPrivilege passes KernelMode,
// which drops the privilege test but keeps the tests of handle, disk and lengths.
enum class Check { None, Mode, NoPrivilege };

// One row per accepted control code. The two minimum lengths are enforced only through
// telmu_check_request, so on a Check::None row they have no effect by themselves. A row with the
// filter flag must have a check other than None, because telmu_ioctl reads hc->Filter for it
// without testing hc again.
struct RequestRule {
    ULONG code;
    const char* name;
    ULONG minimumInput;
    ULONG minimumOutput;
    Check check;
    bool diskFirst; // refused on a handle without a disk before the check
    bool filter;
};

// The minimums must cover what dispatch copies without looking at the lengths: 16 input bytes for
// the verify record, 16 output bytes for TelmuDiskInfo. IOCTL_TELMU_COMMAND has zeros here because
// telmu_ioctl works out its minimums from the lengths of the request. A row whose code has no case
// in dispatch is passed to the opened disk as it is.
const RequestRule kRules[] = {
    {IOCTL_TELMU_VERSION, "IOCTL_TELMU_VERSION", 0, TELMU_VERSION_LENGTH, Check::None, false, false},
    {IOCTL_TELMU_RELOAD_PARAMETERS, "IOCTL_TELMU_RELOAD_PARAMETERS", 0, 0, Check::None, false, false},
    {IOCTL_TELMU_DISK_COUNTS, "IOCTL_TELMU_DISK_COUNTS", 0, TELMU_COUNTS_BYTES_PER_DEVICE, Check::None, false, false},
    {IOCTL_TELMU_METHOD, "IOCTL_TELMU_METHOD", 4, 0, Check::Mode, false, false},
    {IOCTL_TELMU_DEDUCE, "IOCTL_TELMU_DEDUCE", 0, 4, Check::Mode, true, false},
    {IOCTL_TELMU_VERIFY, "IOCTL_TELMU_VERIFY", 16, 0, Check::Mode, true, false},
    {IOCTL_TELMU_SETUP, "IOCTL_TELMU_SETUP", 8, 8, Check::Mode, true, false},
    {IOCTL_TELMU_COMMAND, "IOCTL_TELMU_COMMAND", 0, 0, Check::NoPrivilege, true, false},
    {IOCTL_TELMU_DISK_STATE, "IOCTL_TELMU_DISK_STATE", 0, 16, Check::NoPrivilege, true, false},
    {IOCTL_TELMU_DISK_VOLUMES, "IOCTL_TELMU_DISK_VOLUMES", 0, TELMU_VOLUME_LIST_MIN, Check::NoPrivilege, false, false},
    {TELMU_DISK_MOUNT, "TELMU_DISK_MOUNT", 0, 0, Check::NoPrivilege, false, true},
    {IOCTL_TELMU_DISK_DEAUTH, "IOCTL_TELMU_DISK_DEAUTH", 0, TELMU_VOLUME_LIST_MIN, Check::NoPrivilege, false, false},
    {IOCTL_TELMU_DISK_UPLOAD, "IOCTL_TELMU_DISK_UPLOAD", 0, TELMU_VOLUME_LIST_MIN, Check::NoPrivilege, false, true},
    {IOCTL_TELMU_DRIVER_COUNTERS, "IOCTL_TELMU_DRIVER_COUNTERS", 0, 8, Check::None, false, false},
    {IOCTL_TELMU_DISK_INFO, "IOCTL_TELMU_DISK_INFO", 0, 16, Check::NoPrivilege, false, false},
    {TELMU_DISK_REBOOT, "TELMU_DISK_REBOOT", 0, 0, Check::NoPrivilege, false, true},
    {IOCTL_SCSI_GET_ADDRESS, "IOCTL_SCSI_GET_ADDRESS", 0, 8, Check::NoPrivilege, true, false},
    {IOCTL_IDE_PASS_THROUGH, "IOCTL_IDE_PASS_THROUGH", 16, 16, Check::Mode, false, false},
    {IOCTL_ATA_PASS_THROUGH, "IOCTL_ATA_PASS_THROUGH", 48, 48, Check::Mode, false, false},
    {IOCTL_DISK_VERIFY, "IOCTL_DISK_VERIFY", 16, 0, Check::Mode, true, false},
    {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, "IOCTL_DISK_GET_DRIVE_LAYOUT_EX", 0, 192, Check::Mode, false, false},
    {IOCTL_DISK_GET_DRIVE_LAYOUT, "IOCTL_DISK_GET_DRIVE_LAYOUT", 0, 40, Check::Mode, false, false},
    {SMART_GET_VERSION, "SMART_GET_VERSION", 0, 24, Check::Mode, false, false},
    {SMART_SEND_DRIVE_COMMAND, "SMART_SEND_DRIVE_COMMAND", 32, 16, Check::Mode, true, false},
    {SMART_RCV_DRIVE_DATA, "SMART_RCV_DRIVE_DATA", 32, 528, Check::Mode, true, false},
    {IOCTL_DISK_UPDATE_DRIVE_SIZE, "IOCTL_DISK_UPDATE_DRIVE_SIZE", 0, 24, Check::Mode, false, false},
    {IOCTL_STORAGE_QUERY_PROPERTY, "IOCTL_STORAGE_QUERY_PROPERTY", 12, 8, Check::NoPrivilege, false, false},
};

// Null for a code outside the table, which telmu_ioctl completes with
// STATUS_INVALID_DEVICE_REQUEST; no unlisted code gets as far as the forwarding default in
// dispatch.
const RequestRule* findRule(ULONG code)
{
    for (const auto& rule : kRules)
        if (rule.code == code)
            return &rule;
    return nullptr;
}

// Copies byte by byte, so p needs no alignment, but the caller must have made sure that 4 bytes
// are there.
ULONG readU32(const UCHAR* p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

void writeU32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

// A negative time is a relative wait to the kernel, hence the sign at the end. With seconds = 10
// and length = 1,000,000 the sum is 2,000,000 us, times 10 seconds and 10 units per us:
// 200,000,000 units, a wait of 20 s. Zero seconds gives a wait of zero, which expires at once.
LARGE_INTEGER verifyTimeout(ULONG seconds, ULONG length)
{
    // The handle's time-out for every million bytes and a bit: seconds x (length + 1e6) us, in
    // 100-ns units, computed unsigned and held at the longest relative wait the type can carry.
    const ULONGLONG longest = ULONGLONG(INT64_MAX);
    // Widened before the addition, so a length near 4 GiB does not wrap.
    ULONGLONG microseconds = ULONGLONG(length) + 1000000;
    // The limit is divided rather than the product tested, since the product itself could
    // overflow; the test for zero seconds comes first to keep the division defined.
    ULONGLONG units = seconds != 0 && microseconds > longest / 10 / seconds ? longest : ULONGLONG(seconds) * microseconds * 10;
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(units);
    return t;
}

// Answers with one record for the handle's own filter, or with one for each device of the driver
// when the handle has none. The list form needs the privilege and is refused to kernel-mode
// callers. It checks length and privilege itself because its rule is Check::None, and hc may be
// null here.
NTSTATUS diskCounts(TelmuDeviceContext* cc, TelmuHandleContext* hc, KPROCESSOR_MODE mode, UCHAR* buffer, ULONG outputLength, ULONG_PTR* information)
{
    // Each 64 bytes of output pay for one record. Header and records then take 32 + 32 x records
    // bytes, which never exceeds 64 x records once there is one, so the fixed part fits. With 200
    // bytes and three devices, fit is 3, the records end at byte 128 and 72 bytes are left for
    // names.
    ULONG fit = outputLength / TELMU_COUNTS_BYTES_PER_DEVICE;
    if (fit == 0)
        return STATUS_BUFFER_TOO_SMALL;
    std::memset(buffer, 0, outputLength);
    DEVICE_OBJECT* list[TELMU_COUNTS_MAX_DEVICES] = {};
    ULONG devices = 0;
    if (hc && hc->Filter) {
        // Takes a reference to match the enumeration, which returns its devices referenced; the
        // release loop at the end can then treat both branches alike.
        ObReferenceObject(hc->Filter);
        list[0] = hc->Filter;
        devices = 1;
    } else {
        if (mode == UserMode && !SeSinglePrivilegeCheck(cc->Privilege, mode))
            return STATUS_ACCESS_DENIED;
        if (mode == KernelMode)
            return STATUS_DEVICE_OFF_LINE;
        NTSTATUS status = IoEnumerateDeviceObjectList(g_telmuDriver->Driver, list, sizeof list, &devices);
        if (!NT_SUCCESS(status))
            return status;
    }
    ULONG records = std::min(fit, devices);
    TelmuDiskCountsHeader header{};
    header.bytesPerDevice = TELMU_COUNTS_BYTES_PER_DEVICE;
    header.recordSize = sizeof(TelmuDiskRecord);
    header.records = records;
    std::memcpy(header.built, TELMU_BUILT, sizeof header.built);
    std::memcpy(buffer, &header, sizeof header);
    ULONG cursor = sizeof(TelmuDiskCountsHeader) + records * sizeof(TelmuDiskRecord);
    for (ULONG i = 0; i < records; ++i) {
        TelmuDeviceContext* context = telmu_context(list[i]);
        TelmuDiskRecord record{};
        record.pnpState = context->PnpState;
        record.diskSize = context->DiskSize;
        record.method = context->Method;
        record.methodCode[0] = context->MethodCode[0];
        record.methodCode[1] = context->MethodCode[1];
        record.state = static_cast<uint16_t>(context->State);
        record.lun = context->ScsiAddress.Lun;
        record.targetId = context->ScsiAddress.TargetId;
        record.pathId = context->ScsiAddress.PathId;
        record.portNumber = context->ScsiAddress.PortNumber;
        // Names are packed behind the last record. One that does not fit whole becomes an empty
        // string of one byte, and a later, shorter name may still find room. The offset stays 0
        // only when the output is already full, as with 64 bytes and one record, where the cursor
        // starts at 64.
        if (cursor < outputLength) {
            ULONG length = static_cast<ULONG>(std::strlen(context->Name));
            record.nameOffset = cursor;
            if (cursor + length + 1 <= outputLength) {
                std::memcpy(buffer + cursor, context->Name, length + 1);
                cursor += length + 1;
            } else {
                buffer[cursor] = 0;
                cursor += 1;
            }
        }
        std::memcpy(buffer + sizeof(TelmuDiskCountsHeader) + i * sizeof(TelmuDiskRecord), &record, sizeof record);
    }
    // Runs over devices, not records: with three devices and room for one record, all three
    // references still have to be given back.
    for (ULONG i = 0; i < devices; ++i)
        ObDereferenceObject(list[i]);
    *information = cursor;
    return STATUS_SUCCESS;
}

// Sets the handle's access method and, with 8 input bytes, the filter's as well, and hands back
// the previous tags. The two tags stand alone: a bad one leaves its own method unchanged and makes
// the status STATUS_OBJECT_TYPE_MISMATCH, while a good one still takes effect. Since that status
// is an error, telmu_ioctl then reports no output bytes.
NTSTATUS setMethod(TelmuHandleContext* hc, UCHAR* buffer, ULONG inputLength, ULONG outputLength, ULONG_PTR* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    // Both tags are read before anything is written, because input and output share one buffer and
    // the previous tags go over the new ones.
    ULONG handleTag = readU32(buffer);
    ULONG filterTag = inputLength >= 8 ? readU32(buffer + 4) : 0;
    if (inputLength >= 8) {
        // Refused before either tag is touched, so an 8-byte request without a filter changes
        // nothing.
        if (!hc->Filter)
            return STATUS_DEVICE_OFF_LINE;
        TelmuDeviceContext* fc = telmu_context(hc->Filter);
        ULONG previous = fc->Method;
        if (telmuIsMethod(filterTag)) {
            // Method and Transfer are set as a pair; the transfer state decides whether an
            // exchange has to knock first.
            fc->Method = filterTag;
            fc->Transfer = telmuTransferState(filterTag);
        } else {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (outputLength >= 8) {
            writeU32(buffer + 4, previous);
            *information = 8;
        }
    }
    ULONG previous = hc->Method;
    if (telmuIsMethod(handleTag)) {
        hc->Method = handleTag;
        hc->Transfer = telmuTransferState(handleTag);
    } else {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (outputLength >= 4) {
        writeU32(buffer, previous);
        *information = std::max<ULONG_PTR>(*information, 4);
    }
    return status;
}

// SMART requests on a disk handle: the miniport code that serves the caller's command, or 0.
ULONG smartMiniportCode(ULONG code, const UCHAR* buffer)
{
    // Only the command and features registers decide. Commands that return data are matched under
    // SMART_RCV_DRIVE_DATA, the others under SMART_SEND_DRIVE_COMMAND, so a command sent with the
    // wrong one of the two codes yields 0 and goes to the disk through forward.
    SENDCMDINPARAMS_HEADER params;
    std::memcpy(&params, buffer, sizeof params);
    UCHAR command = params.irDriveRegs.bCommandReg;
    UCHAR features = params.irDriveRegs.bFeaturesReg;
    if (code == SMART_RCV_DRIVE_DATA) {
        if (command == ATA_IDENTIFY)
            return IOCTL_SCSI_MINIPORT_IDENTIFY;
        if (command == ATA_SMART && features == SMART_READ_ATTRIBUTES)
            return IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS;
        if (command == ATA_SMART && features == SMART_READ_LOG)
            return IOCTL_SCSI_MINIPORT_READ_SMART_LOG;
    } else {
        if (command == ATA_SMART && features == SMART_RETURN_STATUS)
            return IOCTL_SCSI_MINIPORT_RETURN_STATUS;
        if (command == ATA_SMART && features == SMART_WRITE_LOG)
            return IOCTL_SCSI_MINIPORT_WRITE_SMART_LOG;
    }
    return 0;
}

// Sends the caller's request to the opened disk with the same buffer for input and output, passing
// null for a side of zero length. The byte count is held to outputLength, so a larger figure from
// below cannot make the caller receive bytes from beyond its buffer.
NTSTATUS forward(TelmuHandleContext* hc, ULONG code, UCHAR* buffer, ULONG inputLength, ULONG outputLength, const LARGE_INTEGER* wait, ULONG_PTR* information)
{
    if (!hc->Opened)
        return STATUS_DEVICE_OFF_LINE;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = telmu_lower_ioctl(hc->Opened, code, inputLength ? buffer : nullptr, inputLength, outputLength ? buffer : nullptr, outputLength, wait, &iosb);
    *information = std::min<ULONG_PTR>(iosb.Information, outputLength);
    return status;
}

// Serves the three requests that answer with a volume list. All of them begin with
// telmu_find_volumes; DEAUTH and UPLOAD go on to telmu_dismount_volumes, which works on the list
// now in the buffer. On success, and for DEAUTH and UPLOAD also after a failed listing, the whole
// output length is reported.
NTSTATUS listRequest(ULONG code, TelmuDeviceContext* cc, TelmuHandleContext* hc, IRP* irp, UCHAR* buffer, ULONG outputLength, ULONG_PTR* information)
{
    TelmuDriverContext* dc = g_telmuDriver;
    std::memset(buffer, 0, outputLength);
    TelmuDeviceContext* fc = hc->Filter ? telmu_context(hc->Filter) : nullptr;
    // The rule's filter flag guarantees fc for UPLOAD; for the other two codes it may be null. Any
    // owner refuses an upload, even this handle, which enterDisk would have let pass.
    if (code == IOCTL_TELMU_DISK_UPLOAD && fc->Owner)
        return STATUS_DEVICE_BUSY;
    NTSTATUS status = telmu_find_volumes(dc, cc, hc, buffer, outputLength);
    if (code == IOCTL_TELMU_DISK_VOLUMES) {
        if (NT_SUCCESS(status))
            *information = outputLength;
        return status;
    }
    if (!NT_SUCCESS(status)) {
        // Without the complete list of the disk's volumes nothing is dismounted or locked: the
        // state word in force tells the caller the disk was left as it was.
        DbgPrint("%s  volume list failed %08X%s\n", code == IOCTL_TELMU_DISK_DEAUTH ? "DEAUTH" : "UPLOAD", static_cast<ULONG>(status), telmu_status_name(status));
        // Goes with a success status on purpose: telmu_ioctl drops the output of an error, and the
        // caller would never see the state word.
        writeU32(buffer + offsetof(TelmuVolumeListHeader, state), *hc->State);
        *information = outputLength;
        return STATUS_SUCCESS;
    }
    status = telmu_dismount_volumes(code == IOCTL_TELMU_DISK_DEAUTH ? "DEAUTH" : "UPLOAD", dc, cc, hc, fc, hc->Exchange, hc->Pdo, irp, buffer, outputLength, cc->TimeoutXFR, code);
    if (code == IOCTL_TELMU_DISK_UPLOAD) {
        // Returns only when no exchange is in progress on the disk.
        TelmuDiskLock lock(hc->DiskLock);
    }
    *information = outputLength;
    return status;
}

// Clears the owner only if it is this handle's file object, in one atomic step, so ownership held
// through another handle is left alone.
void giveUpOwnership(TelmuHandleContext* hc)
{
    if (hc->Filter) {
        TelmuDeviceContext* fc = telmu_context(hc->Filter);
        InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&fc->Owner), nullptr, hc->File);
    }
}

// Does the work of a request that telmu_ioctl has vetted and enterDisk has admitted. The handle
// context can be null only for the Check::None codes: version, reload, disk counts and driver
// counters. The buffer holds the input and receives the output, so each case must read what it
// needs before it writes; information starts at 0.
NTSTATUS dispatch(const RequestRule& rule, TelmuDeviceContext* cc, TelmuHandleContext* hc, IRP* irp, UCHAR* buffer, ULONG inputLength, ULONG outputLength, ULONG_PTR* information)
{
    TelmuDriverContext* dc = g_telmuDriver;
    LARGE_INTEGER wait = telmu_relative_seconds(cc->TimeoutXFR);
    IO_STATUS_BLOCK iosb{};
    switch (rule.code) {
    case IOCTL_TELMU_VERSION:
        if (outputLength < TELMU_VERSION_LENGTH)
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(buffer, kVersion, TELMU_VERSION_LENGTH);
        *information = TELMU_VERSION_LENGTH;
        return STATUS_SUCCESS;
    case IOCTL_TELMU_RELOAD_PARAMETERS:
        return telmu_read_parameters(cc, dc->Driver, "telmu_ioctl");
    case IOCTL_TELMU_DISK_COUNTS:
        return diskCounts(cc, hc, irp->RequestorMode, buffer, outputLength, information);
    case IOCTL_TELMU_DRIVER_COUNTERS:
        if (outputLength < 8)
            return STATUS_BUFFER_TOO_SMALL;
        writeU32(buffer, static_cast<ULONG>(dc->FilterCount));
        writeU32(buffer + 4, static_cast<ULONG>(dc->RestartCount));
        *information = 8;
        return STATUS_SUCCESS;
    case IOCTL_TELMU_METHOD:
        return setMethod(hc, buffer, inputLength, outputLength, information);
    case IOCTL_TELMU_DEDUCE: {
        // Held over the knock and the reply together, so that no other exchange under this lock
        // can come between them and take or spoil the answer.
        TelmuDiskLock lock(hc->DiskLock);
        *information = 0;
        if (hc->Transfer == TELMU_TRANSFER_R_V) {
            NTSTATUS status = telmu_knock("DED", hc->Exchange, 0, cc->TimeoutXFR, &iosb);
            if (!NT_SUCCESS(status))
                return status;
        }
        // Clears the work area first, so bytes of an earlier exchange cannot be mistaken for part
        // of this reply.
        std::memset(hc->Block, 0, sizeof hc->Block);
        NTSTATUS status = telmu_read_reply(cc, hc, hc->Exchange, 2, buffer, outputLength, cc->TimeoutXFR, &iosb);
        *information = iosb.Information;
        return status;
    }
    case IOCTL_TELMU_VERIFY:
    case IOCTL_DISK_VERIFY: {
        VERIFY_INFORMATION verify;
        std::memcpy(&verify, buffer, sizeof verify);
        // Uses the time-out set on this handle, scaled by the length to verify, instead of the
        // fixed wait that forwarded requests get.
        LARGE_INTEGER limit = verifyTimeout(hc->Timeout, verify.Length);
        // Both codes go down as IOCTL_DISK_VERIFY and differ only in the device that receives it.
        DEVICE_OBJECT* target = rule.code == IOCTL_TELMU_VERIFY ? hc->Exchange : hc->Opened;
        return telmu_lower_ioctl(target, IOCTL_DISK_VERIFY, &verify, sizeof verify, nullptr, 0, &limit, &iosb);
    }
    case IOCTL_TELMU_SETUP: {
        ULONG timeout = readU32(buffer);
        ULONG retries = readU32(buffer + 4);
        // The time-out and the retry count bound how long the disk lock is held: never more than
        // their limits.
        hc->Timeout = timeout ? std::min(timeout, TELMU_MAX_TIMEOUT) : cc->TimeoutXFR;
        // Zero selects the default and larger values are cut: a request of 900 seconds and 500
        // retries is answered with 600 and 100, and 0 retries with 10. The caller learns the
        // values in force from the reply.
        hc->Retries = retries ? std::min(retries, TELMU_MAX_RETRIES) : TELMU_DEFAULT_RETRIES;
        writeU32(buffer, hc->Timeout);
        writeU32(buffer + 4, hc->Retries);
        *information = 8;
        return STATUS_SUCCESS;
    }
    case IOCTL_TELMU_COMMAND: {
        // A payload goes one way per request. With at most 4 output bytes the input may run to
        // 500, the head plus 496 bytes of payload; with more output the input may be the head
        // alone. So 500 in and 4 out passes, 4 in and 500 out passes, and 5 in with 5 out is
        // refused.
        if (outputLength <= TELMU_COMMAND_HEAD ? inputLength > TELMU_MAX_COMMAND : inputLength > TELMU_COMMAND_HEAD)
            return STATUS_INVALID_USER_BUFFER;
        TelmuDiskLock lock(hc->DiskLock);
        NTSTATUS status = telmu_remote_command(cc, hc, hc->Exchange, hc->Pdo, irp, buffer, inputLength, outputLength, cc->TimeoutXFR, &iosb);
        *information = iosb.Information;
        return status;
    }
    case IOCTL_TELMU_DISK_STATE: {
        TelmuDiskLock lock(hc->DiskLock);
        ULONG answered = 0;
        NTSTATUS status = telmu_disk_state(dc, cc, hc, hc->Exchange, hc->Pdo, irp, buffer, outputLength, &answered);
        *information = answered;
        return status;
    }
    case IOCTL_TELMU_DISK_VOLUMES:
    case IOCTL_TELMU_DISK_DEAUTH:
    case IOCTL_TELMU_DISK_UPLOAD:
        return listRequest(rule.code, cc, hc, irp, buffer, outputLength, information);
    case TELMU_DISK_MOUNT:
    case TELMU_DISK_REBOOT: {
        // Ownership is dropped before the mount starts, and stays dropped if the mount fails.
        giveUpOwnership(hc);
        NTSTATUS status = telmu_disk_mount(dc, cc, hc);
        // Only a successful mount counts as a restart; IOCTL_TELMU_DRIVER_COUNTERS reports the
        // total as its second word.
        if (NT_SUCCESS(status) && rule.code == TELMU_DISK_REBOOT)
            InterlockedIncrement(&dc->RestartCount);
        return status;
    }
    case IOCTL_TELMU_DISK_INFO: {
        TelmuDiskInfo info{};
        info.diskSize = hc->DiskSize;
        // The method is the one set on this handle, which can differ from the filter's after a
        // 4-byte IOCTL_TELMU_METHOD.
        info.method = hc->Method;
        info.state = *hc->State;
        std::memcpy(buffer, &info, sizeof info);
        *information = sizeof info;
        return STATUS_SUCCESS;
    }
    case IOCTL_SCSI_GET_ADDRESS:
        std::memcpy(buffer, &hc->ScsiAddress, sizeof hc->ScsiAddress);
        *information = sizeof hc->ScsiAddress;
        return STATUS_SUCCESS;
    case SMART_GET_VERSION:
        // Passes an input length of 0, so whatever input the caller supplied does not reach the
        // disk.
        return forward(hc, rule.code, buffer, 0, outputLength, &wait, information);
    case SMART_SEND_DRIVE_COMMAND:
    case SMART_RCV_DRIVE_DATA: {
        // The miniport path uses the handle's work area: it runs under the disk lock like the
        // exchanges that share it.
        TelmuDiskLock lock(hc->DiskLock);
        ULONG miniport = smartMiniportCode(rule.code, buffer);
        // The miniport is tried first. An unmatched command, an input longer than
        // TELMU_SMART_LENGTH or a miniport failure leads to the plain forward below, still under
        // the lock, and the caller sees only the status of that last attempt.
        if (miniport && inputLength <= TELMU_SMART_LENGTH) {
            NTSTATUS status = telmu_smart_miniport(hc, miniport, hc->Exchange, nullptr, buffer, inputLength, outputLength, cc->TimeoutXFR, &iosb);
            if (NT_SUCCESS(status)) {
                *information = iosb.Information;
                return status;
            }
        }
        return forward(hc, rule.code, buffer, inputLength, outputLength, &wait, information);
    }
    default:
        // Reached by table codes without a case of their own, such as the pass-through and drive
        // layout requests. Their rules all have a check, which is what makes hc valid in forward.
        return forward(hc, rule.code, buffer, inputLength, outputLength, &wait, information);
    }
}

} // namespace

// Tests in a fixed order: privilege, handle, the handle's devices, then lengths. A user-mode
// caller without the privilege therefore gets STATUS_ACCESS_DENIED whatever else is wrong, and
// STATUS_BUFFER_TOO_SMALL means that the earlier tests passed. A missing handle succeeds only for
// user mode with both minimums 0, so callers must still test for null.
NTSTATUS telmu_check_request(const char*, TelmuDeviceContext* control, KPROCESSOR_MODE mode, TelmuHandleContext* handle, ULONG inputLength, ULONG minimumInput, ULONG outputLength, ULONG minimumOutput)
{
    if (mode == UserMode && !SeSinglePrivilegeCheck(control->Privilege, UserMode))
        return STATUS_ACCESS_DENIED;
    if (!handle) {
        if (mode == KernelMode)
            return STATUS_DEVICE_OFF_LINE;
        return minimumInput == 0 && minimumOutput == 0 ? STATUS_SUCCESS : STATUS_DEVICE_OFF_LINE;
    }
    if (!handle->Pdo || !handle->Opened || !handle->Exchange)
        return STATUS_DEVICE_OFF_LINE;
    if (inputLength < minimumInput || outputLength < minimumOutput)
        return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

namespace {

// What every request on a disk handle goes through before its own work: the filter stays while
// it runs, a removed disk refuses, another handle's ownership refuses, the first start is awaited.
NTSTATUS enterDisk(TelmuHandleContext* hc, IRP* irp, FILE_OBJECT* file, bool* held)
{
    *held = false;
    // Nothing to guard without a filter: the request goes on with held false, and leaveDisk then
    // does nothing.
    if (!hc || !hc->Filter)
        return STATUS_SUCCESS;
    TelmuDeviceContext* fc = telmu_context(hc->Filter);
    // Fails once removal of the device has begun. The lock was not taken in that case, so held
    // must still be false. After it is taken, held stays true through every later refusal, and the
    // caller has to release it even when this function returns an error.
    if (!NT_SUCCESS(IoAcquireRemoveLock(&fc->RemoveLock, irp)))
        return STATUS_DEVICE_DOES_NOT_EXIST;
    *held = true;
    // Compares by order, so the removed states must keep values at or above
    // TELMU_PNP_SURPRISE_REMOVED.
    if (fc->PnpState >= TELMU_PNP_SURPRISE_REMOVED)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    FILE_OBJECT* owner = fc->Owner;
    if (owner && owner != file)
        return STATUS_DEVICE_BUSY;
    // Waits without a limit, which is why ownership and removal are tested first: a request that
    // would be refused anyway does not hang here. The event is set again straight after, so the
    // next request gets through as well even if a wait resets it.
    KeWaitForSingleObject(&fc->FirstStart, Executive, KernelMode, 0, nullptr);
    KeSetEvent(&fc->FirstStart, 0, 0);
    // Removal lets the waiters go without a start: the disk is gone for them.
    if (fc->PnpState >= TELMU_PNP_SURPRISE_REMOVED)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    return STATUS_SUCCESS;
}

void leaveDisk(TelmuHandleContext* hc, IRP* irp, bool held)
{
    // The IRP is the tag of the remove lock and must be the same one that enterDisk used.
    if (held)
        IoReleaseRemoveLock(&telmu_context(hc->Filter)->RemoveLock, irp);
}

} // namespace

// Runs the gates in order: known code, disk handle, check, filter, then enterDisk, and only then
// dispatch. Each refusal completes the IRP on the spot, and the gates before enterDisk hold
// nothing that would need releasing.
NTSTATUS telmu_ioctl(DEVICE_OBJECT* device, IRP* irp)
{
    if (telmu_is_filter(device))
        return telmu_filter_ioctl(device, irp);
    TelmuDeviceContext* cc = telmu_context(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    FILE_OBJECT* file = location->FileObject;
    // Null when the request has no file object or its handle has no disk context.
    auto* hc = file ? static_cast<TelmuHandleContext*>(file->FsContext) : nullptr;

    const RequestRule* rule = findRule(code);
    if (!rule)
        return telmu_complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (rule->diskFirst && !hc)
        return telmu_complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (rule->check != Check::None) {
        KPROCESSOR_MODE mode = rule->check == Check::NoPrivilege ? KernelMode : irp->RequestorMode;
        ULONG minimumInput = rule->minimumInput;
        ULONG minimumOutput = rule->minimumOutput;
        if (code == IOCTL_TELMU_COMMAND) {
            // An absent side is allowed, but one that is present must hold the whole 4-byte head:
            // lengths of 1 to 3 are refused, 0 and 4 pass.
            minimumInput = inputLength ? TELMU_COMMAND_HEAD : 0;
            minimumOutput = outputLength ? TELMU_COMMAND_HEAD : 0;
        }
        NTSTATUS status = telmu_check_request(rule->name, cc, mode, hc, inputLength, minimumInput, outputLength, minimumOutput);
        if (!NT_SUCCESS(status))
            return telmu_complete(irp, status, 0);
        // Closes the case in which telmu_check_request accepts a missing handle; from here on a
        // rule with a check has a valid hc.
        if (!hc)
            return telmu_complete(irp, STATUS_DEVICE_OFF_LINE, 0);
    }
    if (rule->filter && !hc->Filter)
        return telmu_complete(irp, STATUS_DEVICE_OFF_LINE, 0);

    bool held = false;
    NTSTATUS status = enterDisk(hc, irp, file, &held);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status))
        status = dispatch(*rule, cc, hc, irp, buffer, inputLength, outputLength, &information);
    // Called whatever the outcome, since enterDisk can fail with the lock already held.
    leaveDisk(hc, irp, held);
    // NT_ERROR is true for error codes only. A warning such as STATUS_BUFFER_OVERFLOW keeps its
    // byte count, so the partial data still reaches the caller.
    if (NT_ERROR(status))
        information = 0;
    return telmu_complete(irp, status, information);
}

// Reads or writes exactly one sector on the opened disk. The handle needs a disk, and a user-mode
// caller needs the privilege for both directions. The Read member of the parameters serves writes
// too, because both have the same layout.
NTSTATUS telmu_read_write(DEVICE_OBJECT* device, IRP* irp)
{
    if (telmu_is_filter(device))
        return telmu_filter_read_write(device, irp);
    TelmuDeviceContext* cc = telmu_context(device);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    FILE_OBJECT* file = location->FileObject;
    auto* hc = file ? static_cast<TelmuHandleContext*>(file->FsContext) : nullptr;
    if (!hc)
        return telmu_complete(irp, STATUS_ACCESS_DENIED, 0);
    ULONG length = location->Parameters.Read.Length;
    if (length != TELMU_SECTOR)
        return telmu_complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
    // The length is settled above, so equal sizes are passed to satisfy the length test; what
    // counts here is the privilege and the handle's three devices.
    NTSTATUS status = telmu_check_request(location->MajorFunction == IRP_MJ_READ ? "IRP_MJ_READ" : "IRP_MJ_WRITE", cc, irp->RequestorMode, hc,
                                          TELMU_SECTOR, TELMU_SECTOR, TELMU_SECTOR, TELMU_SECTOR);
    if (!NT_SUCCESS(status))
        return telmu_complete(irp, status, 0);
    auto offset = static_cast<ULONGLONG>(location->Parameters.Read.ByteOffset.QuadPart);
    // A write is accepted at one place only, the handle's Mailbox offset, so this path cannot
    // alter any other sector. Reads may name any offset.
    if (location->MajorFunction == IRP_MJ_WRITE && offset != hc->Mailbox)
        return telmu_complete(irp, STATUS_ACCESS_DENIED, 0);
    if (!hc->Opened)
        return telmu_complete(irp, STATUS_DEVICE_OFF_LINE, 0);
    bool held = false;
    status = enterDisk(hc, irp, file, &held);
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(status))
        status = telmu_lower_fsd(hc->Opened, location->MajorFunction, 0, irp->AssociatedIrp.SystemBuffer, TELMU_SECTOR, offset, &iosb);
    leaveDisk(hc, irp, held);
    // Stricter than telmu_ioctl: a warning status also reports 0 bytes here.
    return telmu_complete(irp, status, NT_SUCCESS(status) ? iosb.Information : 0);
}
