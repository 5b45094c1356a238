// The zephyr drive's command table: ATACB kind and ATA command to the handler that answers it.
#include "simulator/firmware/ZephyrDrive.h"

#include <cstdio>

namespace nsh::simulator {

namespace {

// Answers a drive whose ATA commands can arrive wrapped in a vendor SCSI command, the ATACB.
// otherScsiCommand passes such a command to atacb, which checks it and then either reads the
// button page or unpacks the registers and calls ataCommand. ataCommand logs what it gets, handles
// the commands that touch this drive's own power settings and leaves the rest to the plain disk,
// as otherScsiCommand does with other SCSI commands. The advanced power management flag and the
// standby timer are the saved state, and the host is told when a command sets them.
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kFlushCache = 0xE7;
constexpr uint8_t kSetFeatures = 0xEF;
constexpr uint8_t kStandby = 0xE2;
constexpr uint8_t kEnableApm = 0x05;
constexpr uint8_t kDisableApm = 0x85;
constexpr uint16_t kPowerManagementBit = 0x0008; // bit 3 of words 82, 83, 85 and 86
constexpr size_t kCommandLog = 32;

// Bits that are already set stay: word 82 comes from the plain disk as 0001h and becomes 0009h
// with the power management bit.
void orWord(std::vector<uint8_t>& data, size_t word, uint16_t bits)
{
    data[word * 2] = static_cast<uint8_t>(data[word * 2] | (bits & 0xFF));
    data[word * 2 + 1] = static_cast<uint8_t>(data[word * 2 + 1] | (bits >> 8));
}

void clearWord(std::vector<uint8_t>& data, size_t word, uint16_t bits)
{
    data[word * 2] = static_cast<uint8_t>(data[word * 2] & ~(bits & 0xFF));
    data[word * 2 + 1] = static_cast<uint8_t>(data[word * 2 + 1] & ~(bits >> 8));
}

// Each refusal in atacb ends here, so the host sees the same sense data for a malformed command,
// the "error" hook and a failed ATA command.
ScsiResult checkCondition()
{
    ScsiResult result;
    result.scsiStatus = 2;
    result.sense = DriveFirmware::fixedSense(0x0B, 0x00, 0x00); // ABORTED COMMAND
    return result;
}

} // namespace

ZephyrDriveFirmware::ZephyrDriveFirmware(DriveIdentity identity, FirmwareHost& host)
    : m_identity(identity), m_host(host), m_disk(std::move(identity), host), m_faults({"timeout", "error", "button-odd"})
{
}

std::vector<uint8_t> ZephyrDriveFirmware::identifyData() const
{
    std::vector<uint8_t> data = m_disk.identifyData();
    // Power management (82/85) and advanced power management (83) are supported; 86 says whether
    // advanced power management is on.
    orWord(data, 82, kPowerManagementBit);
    orWord(data, 85, kPowerManagementBit);
    orWord(data, 83, kPowerManagementBit);
    // The plain disk gives 0400h in word 86, so the host reads 0408h with advanced power
    // management on and 0400h with it off.
    if (m_apm)
        orWord(data, 86, kPowerManagementBit);
    else
        clearWord(data, 86, kPowerManagementBit);
    return data;
}

AtaResult ZephyrDriveFirmware::ataCommand(const AtaRequest& request)
{
    const AtaTaskFile& t = request.taskFile;
    char entry[16];
    // The entry is made before the command is dispatched, so aborted commands are listed too.
    // Enabling advanced power management with a sector count of 80h logs "EF/05/80".
    std::snprintf(entry, sizeof entry, "%02X/%02X/%02X", t.command, t.features, t.sectorCount);
    m_commands.emplace_back(entry);
    // One entry is added per call, so dropping one is enough to hold the log at its last 32
    // commands.
    if (m_commands.size() > kCommandLog)
        m_commands.erase(m_commands.begin());

    switch (t.command) {
    case kIdentify: {
        AtaResult result = AtaResult::ok();
        result.dataIn = identifyData();
        result.dataIn.resize(std::min<size_t>(result.dataIn.size(), request.dataInLength));
        return result;
    }
    case kFlushCache:
        return AtaResult::ok();
    case kSetFeatures:
        // Other feature codes go to the plain disk, which accepts 02h and 82h and aborts the rest.
        if (t.features == kEnableApm || t.features == kDisableApm) {
            m_apm = t.features == kEnableApm;
            m_host.firmwareStateChanged();
            return AtaResult::ok();
        }
        return m_disk.ataCommand(request);
    case kStandby:
        // The sector count register carries the timer value, which is kept as it came, without
        // conversion to a time.
        m_standbyTimer = t.sectorCount;
        m_standby = true;
        m_host.firmwareStateChanged();
        return AtaResult::ok();
    default:
        return m_disk.ataCommand(request);
    }
}

ScsiResult ZephyrDriveFirmware::otherScsiCommand(const ScsiRequest& request)
{
    if (!request.cdb.empty() && request.cdb[0] == kAtacb)
        return atacb(request);
    return m_disk.otherScsiCommand(request);
}

ScsiResult ZephyrDriveFirmware::atacb(const ScsiRequest& request)
{
    const auto& cdb = request.cdb;
    // Byte 11 is the highest register read below, so a shorter command block must be refused
    // before any indexing.
    if (cdb.size() < 12)
        return checkCondition();
    if (m_faults.take("timeout")) {
        ScsiResult result;
        result.outcome = Outcome::TimedOut;
        return result;
    }
    if (m_faults.take("error"))
        return checkCondition();
    bool dataIn = cdb[kAtacbDirection] == kDataFromDrive;
    // The length is big-endian: 02h 00h means 512 bytes.
    uint32_t length = (static_cast<uint32_t>(cdb[kAtacbLength]) << 8) | cdb[kAtacbLength + 1];
    // Direction and length must agree: a read of 0 bytes is refused, and so is a length without a
    // read. A read also needs an inbound transfer with room for the whole length, so 512 bytes
    // into a 256-byte buffer fail.
    if (dataIn != (length > 0) || (dataIn && request.direction != TransferDirection::In)
        || request.dataInLength < (dataIn ? length : 0))
        return checkCondition();

    if (cdb[kAtacbKind] == kRegisterRead) {
        if (!dataIn || cdb[kAtacbRegisterPage] != kButtonPage)
            return checkCondition();
        uint16_t block = m_host.readButton() ? kButtonHeld : kButtonReleased;
        // This hook is taken on a valid button read alone, so it stays armed through other
        // commands.
        if (m_faults.take("button-odd"))
            block = 0x0005;
        ScsiResult result;
        // The register value goes out low byte first. A length above two is filled with zeros, and
        // a length of one leaves just the low byte.
        result.dataIn = {static_cast<uint8_t>(block & 0xFF), static_cast<uint8_t>(block >> 8)};
        result.dataIn.resize(length, 0);
        return result;
    }
    if (cdb[kAtacbKind] != kAtaCommand)
        return checkCondition();

    AtaRequest ata;
    // Bytes 5 to 11 fill the seven registers in the order in which AtaTaskFile declares them, so
    // reordering its members would change the command sent.
    ata.taskFile = {cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11]};
    ata.direction = dataIn ? TransferDirection::In : TransferDirection::None;
    ata.dataInLength = length;
    ata.timeoutSeconds = request.timeoutSeconds;
    // Going through ataCommand gives wrapped commands the same log entries and state changes as
    // direct ones.
    AtaResult answer = ataCommand(ata);
    ScsiResult result;
    result.outcome = answer.outcome;
    if (answer.failed())
        return checkCondition();
    result.dataIn = std::move(answer.dataIn);
    return result;
}

nlohmann::json ZephyrDriveFirmware::saveState() const
{
    return nlohmann::json{{"apm", m_apm}, {"standbyTimer", m_standbyTimer}};
}

// A missing or mistyped field keeps its present value. The standby flag is not part of the saved
// state, so loading does not touch it.
void ZephyrDriveFirmware::loadState(const nlohmann::json& state)
{
    if (!state.is_object())
        return;
    if (auto it = state.find("apm"); it != state.end() && it->is_boolean())
        m_apm = it->get<bool>();
    if (auto it = state.find("standbyTimer"); it != state.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 255)
        m_standbyTimer = static_cast<uint8_t>(it->get<uint64_t>());
}

// The eco entry follows the advanced power management flag, and the commands are listed from
// oldest to newest.
nlohmann::json ZephyrDriveFirmware::describe() const
{
    // The zephyr drive keeps no name of its own (its name is the volume label).
    return nlohmann::json{{"model", "zephyr"},
                          {"name", nullptr},
                          {"standbyTimer", m_standbyTimer},
                          {"eco", m_apm ? "on" : "off"},
                          {"buzzer", nullptr},
                          {"standby", m_standby},
                          {"button", m_host.buttonHeld() ? "held" : "released"},
                          {"commands", m_commands},
                          {"faults", m_faults.armed()}};
}

} // namespace nsh::simulator
