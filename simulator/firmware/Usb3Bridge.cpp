// The bridge's command table: group (byte 10) and sub-command (byte 12) of the request sector to
// the answer sector it leaves for the next READ LOG.
#include "simulator/firmware/Usb3Bridge.h"

#include "platform/device/SimulatorWire.h"

#include <algorithm>
#include <cstring>

namespace nsh::simulator {

namespace {

// Carries out vendor commands that arrive as 512-byte sectors written to a SMART log and hands
// back the answer when the log is read. ataCommand separates these log transfers from ordinary
// commands, which go to the plain disk. writeLog checks a sector, runs it through answerTo and
// keeps the result in m_answer; readLog returns that result, so a read needs an accepted write
// before it. Settings changed on the way are reported to the host and pass through saveState and
// loadState. Fault hooks are taken at the step they disturb.
constexpr uint8_t kSmart = 0xB0;
constexpr uint8_t kWriteLog = 0xD6;
constexpr uint8_t kReadLog = 0xD5;
// SMART commands carry 4Fh and C2h in the middle and high LBA registers as a fixed key. A command
// without them is not treated as a vendor log transfer and goes to the disk.
constexpr uint8_t kSmartLbaMid = 0x4F;
constexpr uint8_t kSmartLbaHigh = 0xC2;
constexpr char kSignatureText[] = "NEMRO000";

constexpr uint8_t kGroupStatus = 0x10;
constexpr uint8_t kGroupButton = 0x20;
constexpr uint8_t kGroupIdentification = 0x40;
constexpr uint8_t kGroupEcoStatus = 0x60;
constexpr uint8_t kGroupEcoSettings = 0x61;
constexpr uint8_t kGroupBuzzer = 0x80;

constexpr uint8_t kFlagEcoStatus = 0x20;
constexpr uint16_t kVendorWord = 0x7E52;
constexpr size_t kIdVendor = 16;    // 16-17, big-endian
constexpr size_t kIdProduct = 19;   // 19-20, big-endian
constexpr size_t kIdSerial = 21;    // 21-28
constexpr size_t kIdInterface = 29; // bits 0-2 interface, bit 7 a name is stored
constexpr size_t kIdName = 30;      // 30-45
constexpr uint8_t kNameStoredBit = 0x80;
constexpr uint8_t kEcoSettingsMarker = 3;
constexpr uint8_t kStandbyNow = 0x40;

uint8_t interfaceCode(Bus bus)
{
    switch (bus) {
    case Bus::FireWire:
        return 1;
    case Bus::Esata:
        return 2;
    default:
        return 0;
    }
}

// The name's bytes as they reach the drive (the ANSI code page), kept as hexadecimal text in the
// state file and shown as Latin-1 in the status, so that no byte can break the JSON.
std::string nameToHex(const std::string& name)
{
    return device::wire::toHex(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

std::optional<std::string> nameFromHex(const std::string& text)
{
    std::optional<std::vector<uint8_t>> bytes = device::wire::fromHex(text, Usb3BridgeFirmware::kNameLength);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A byte from 80h up becomes two UTF-8 bytes, the upper two bits in the first and the lower six in
// the second: E9h gives C3h A9h.
std::string latin1ToUtf8(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

// The second value is the status byte without the eco bit, the third the product number that the
// identification answer reports. An unknown model name gives no kind.
std::optional<Usb3BridgeFirmware::Kind> Usb3BridgeFirmware::kindOf(const std::string& model)
{
    if (model == "usb3")
        return Kind{Family::Usb3, 0x10, 0x1040};
    if (model == "usb3-combo")
        return Kind{Family::Combo, 0x10, 0x104B};
    if (model == "usb3-combo-button")
        return Kind{Family::Combo, 0x52, 0x104C};
    return std::nullopt;
}

// The identity is copied into m_identity before it is moved into m_disk, because members are
// initialised in the order of their declaration. Swapping those two declarations would leave
// m_identity with a moved-from value. The hook names must match the strings passed to take in the
// methods below.
Usb3BridgeFirmware::Usb3BridgeFirmware(std::string model, Kind kind, DriveIdentity identity, FirmwareHost& host)
    : m_model(std::move(model)), m_kind(kind), m_identity(identity), m_host(host), m_disk(std::move(identity), host),
      m_faults({"signature", "lowercase-signature", "lowercase-direction", "status", "reserved", "group", "write-refused",
                "write-fails", "read-fails", "short-read", "timeout", "read-timeout", "unterminated-name"})
{
}

// A Usb3 bridge with base flags 10h answers 30h while eco is on and 10h while it is off.
uint8_t Usb3BridgeFirmware::statusFlags() const
{
    uint8_t flags = m_kind.statusFlags;
    // The Usb3 family reports its eco status among the status flags; the combo family in group 60h.
    if (m_kind.family == Family::Usb3 && m_eco)
        flags |= kFlagEcoStatus;
    return flags;
}

// The length is tested before any byte is read. The two upper bits of byte 2 are the OFF_LINE
// field, so 3 shows as C0h under the mask, and byte 8 is the device register. A partly matching
// form, such as OFF_LINE 3 with device A0h, suits neither family.
bool Usb3BridgeFirmware::isOwnForm(const std::vector<uint8_t>& cdb) const
{
    if (cdb.size() < 12 || cdb[0] != 0xA1)
        return false;
    bool usb3Form = (cdb[2] & 0xC0) == 0xC0 && cdb[8] == 0x4F;
    bool comboForm = (cdb[2] & 0xC0) == 0x00 && cdb[8] == 0xA0;
    return m_kind.family == Family::Usb3 ? usb3Form : comboForm;
}

AtaResult Usb3BridgeFirmware::ataCommand(const AtaRequest& request)
{
    const AtaTaskFile& t = request.taskFile;
    bool vendorLog = t.command == kSmart && t.lbaMid == kSmartLbaMid && t.lbaHigh == kSmartLbaHigh && t.lbaLow == 0
                     && (t.features == kWriteLog || t.features == kReadLog);
    if (!vendorLog)
        return m_disk.ataCommand(request);
    if (!isOwnForm(request.cdb) || t.sectorCount != 1)
        return AtaResult::aborted();
    // Both hooks act before the sector is looked at, so a timed-out write changes no setting and
    // leaves the waiting answer alone. The test of the command comes before the second take, so a
    // write does not use up "read-timeout".
    if (m_faults.take("timeout") || (t.features == kReadLog && m_faults.take("read-timeout"))) {
        AtaResult result;
        result.outcome = Outcome::TimedOut;
        return result;
    }
    return t.features == kWriteLog ? writeLog(request) : readLog(request);
}

AtaResult Usb3BridgeFirmware::writeLog(const AtaRequest& request)
{
    if (request.direction != TransferDirection::Out || request.dataOut.size() != kSector)
        return AtaResult::aborted();
    if (m_faults.take("write-fails")) {
        // The bridge never took the sector: none of its bytes went.
        AtaResult result = AtaResult::aborted();
        result.dataOutTaken = 0;
        return result;
    }
    Sector sector;
    std::copy(request.dataOut.begin(), request.dataOut.end(), sector.begin());
    // A sector with a wrong signature or direction is turned away before answerTo, so it neither
    // changes a setting nor replaces the waiting answer.
    if (std::memcmp(sector.data() + kSignature, kSignatureText, 8) != 0 || sector[kDirection] != 'W')
        return AtaResult::aborted();
    // The command's work is done here, during the write. The later read merely fetches the stored
    // result.
    m_answer = answerTo(sector);
    // The bridge keeps the answer even when the drive behind it refuses the log write.
    if (m_faults.take("write-refused"))
        return AtaResult::aborted();
    return AtaResult::ok();
}

AtaResult Usb3BridgeFirmware::readLog(const AtaRequest& request)
{
    // Nothing can be read until a first sector has been accepted. The answer is not cleared by
    // reading, so a repeated READ LOG returns the same sector.
    if (request.direction != TransferDirection::In || request.dataInLength < kSector || !m_answer)
        return AtaResult::aborted();
    if (m_faults.take("read-fails"))
        return AtaResult::aborted();
    AtaResult result = AtaResult::ok();
    result.dataIn.assign(m_answer->begin(), m_answer->end());
    if (m_faults.take("short-read"))
        result.dataIn.resize(kSector / 2);
    return result;
}

// The answer starts as zeros, so status byte 0 stands unless a branch sets it to 1. Group and
// sub-command are echoed so that the reader can match the answer to its request.
Usb3BridgeFirmware::Sector Usb3BridgeFirmware::answerTo(const Sector& request)
{
    Sector answer{};
    std::memcpy(answer.data() + kSignature, kSignatureText, 8);
    answer[kDirection] = 'R';
    uint8_t group = request[kGroup];
    answer[kGroup] = group;
    answer[kSubCommand] = request[kSubCommand];
    bool changed = false;

    switch (group) {
    case kGroupStatus:
        answer[kParameter3] = statusFlags();
        break;
    case kGroupButton:
        answer[kPayload] = m_host.readButton() ? 1 : 0;
        break;
    case kGroupIdentification:
        if (request[kSubCommand] == 0) {
            answer[kIdVendor] = static_cast<uint8_t>(kVendorWord >> 8);
            answer[kIdVendor + 1] = static_cast<uint8_t>(kVendorWord & 0xFF);
            answer[kIdProduct] = static_cast<uint8_t>(m_kind.productId >> 8);
            answer[kIdProduct + 1] = static_cast<uint8_t>(m_kind.productId & 0xFF);
            // The field holds eight bytes, so a longer serial gives its last eight characters:
            // "AB1234567890" becomes "34567890". A shorter one is followed by the zeros already
            // there.
            std::string serial = m_identity.serial.size() > 8 ? m_identity.serial.substr(m_identity.serial.size() - 8)
                                                              : m_identity.serial;
            std::copy(serial.begin(), serial.end(), answer.begin() + kIdSerial);
            answer[kIdInterface] = static_cast<uint8_t>(interfaceCode(m_identity.bus) | (m_nameStored ? kNameStoredBit : 0));
            std::copy_n(m_name.begin(), std::min(m_name.size(), kNameLength), answer.begin() + kIdName);
            if (m_faults.take("unterminated-name")) {
                answer[kIdInterface] |= kNameStoredBit;
                // The fill runs from byte 30 to byte 63, past the 16-byte name field, so a reader
                // that looks for a terminator finds none within the field or just behind it.
                std::fill(answer.begin() + kIdName, answer.begin() + 64, 'Z');
            }
        } else if (request[kSubCommand] == 1 && request[kParameter3] == kNameStoredBit) {
            const uint8_t* name = request.data() + kPayload;
            // The name ends at the first zero byte, or after 16 bytes when there is none. A
            // leading zero stores an empty name, which still counts as stored.
            m_name.assign(name, std::find(name, name + kNameLength, 0));
            m_nameStored = true;
            changed = true;
        } else {
            // This group marks a request it does not take by a zero sub-command in the answer; its
            // status byte stays 0, unlike in the eco settings and buzzer groups.
            answer[kSubCommand] = 0;
        }
        break;
    case kGroupEcoStatus:
        answer[kParameter3] = m_eco ? 0x40 : 0x00;
        break;
    case kGroupEcoSettings:
        // Bytes 13 to 17 are echoed before the marker is checked, so a refused request gets its
        // parameters back as well.
        std::copy(request.begin() + kParameter1, request.begin() + kPayload + 2, answer.begin() + kParameter1);
        if (request[kParameter2] != kEcoSettingsMarker) {
            answer[kStatus] = 1;
        } else if (request[kParameter3] == kStandbyNow) {
            // Immediate standby touches neither eco nor the timer, and since saveState leaves the
            // standby flag out, the host is not told of a change.
            m_standby = true;
        } else {
            // With the eco status shown, byte 17 switches it; without, a timer switches it on.
            if (request[kParameter3] == 1)
                m_eco = request[kPayload + 1] == 1;
            else if (request[kPayload] != 0)
                m_eco = true;
            // The timer is stored on either path. Byte 15 = 0 with byte 16 = 30 switches eco on
            // and sets 30; with byte 16 = 0 eco stays as it was and the timer becomes 0.
            m_standbyTimer = request[kPayload];
            changed = true;
        }
        break;
    case kGroupBuzzer:
        std::copy(request.begin() + kParameter1, request.begin() + kPayload, answer.begin() + kParameter1);
        if (request[kSubCommand] == 1 && request[kParameter2] == 1) {
            m_buzzer = request[kParameter3] == 1;
            changed = true;
        } else {
            answer[kStatus] = 1;
        }
        break;
    default:
        answer[kStatus] = 1;
        break;
    }

    // The hooks from here on spoil just the answer. The command has already done its work, so a
    // setting it changed stays changed even when the answer reports status 1.
    if (m_faults.take("signature"))
        std::memcpy(answer.data() + kSignature, "NEMRX000", 8);
    if (m_faults.take("lowercase-signature"))
        std::memcpy(answer.data() + kSignature, "nemro000", 8);
    if (m_faults.take("lowercase-direction"))
        answer[kDirection] = 'r';
    if (m_faults.take("status"))
        answer[kStatus] = 1;
    if (m_faults.take("reserved"))
        answer[kReserved] = 1;
    if (m_faults.take("group"))
        answer[kGroup] = static_cast<uint8_t>(group + 1);
    // The host is told after all fields are set, and once for a sector, so a saveState called from
    // there would see the complete new state.
    if (changed)
        m_host.firmwareStateChanged();
    return answer;
}

nlohmann::json Usb3BridgeFirmware::saveState() const
{
    return nlohmann::json{{"name", nameToHex(m_name)}, {"nameStored", m_nameStored}, {"standbyTimer", m_standbyTimer},
                          {"eco", m_eco}, {"buzzer", m_buzzer}};
}

// Each field is checked on its own: one that is absent or of the wrong type keeps its present
// value, and the others still load.
void Usb3BridgeFirmware::loadState(const nlohmann::json& state)
{
    if (!state.is_object())
        return;
    if (auto it = state.find("name"); it != state.end() && it->is_string())
        if (std::optional<std::string> name = nameFromHex(it->get<std::string>()))
            m_name = name->substr(0, kNameLength);
    if (auto it = state.find("nameStored"); it != state.end() && it->is_boolean())
        m_nameStored = it->get<bool>();
    // The range test keeps the cast from wrapping, since 300 would otherwise be loaded as 44.
    if (auto it = state.find("standbyTimer"); it != state.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 255)
        m_standbyTimer = static_cast<uint8_t>(it->get<uint64_t>());
    if (auto it = state.find("eco"); it != state.end() && it->is_boolean())
        m_eco = it->get<bool>();
    if (auto it = state.find("buzzer"); it != state.end() && it->is_boolean())
        m_buzzer = it->get<bool>();
}

nlohmann::json Usb3BridgeFirmware::describe() const
{
    nlohmann::json d{{"model", m_model},
                     {"name", m_nameStored ? nlohmann::json(latin1ToUtf8(m_name)) : nlohmann::json(nullptr)},
                     {"standbyTimer", m_standbyTimer},
                     {"eco", m_eco ? "on" : "off"},
                     {"buzzer", m_buzzer ? "on" : "off"},
                     {"standby", m_standby},
                     {"button", m_host.buttonHeld() ? "held" : "released"},
                     {"faults", m_faults.armed()}};
    return d;
}

} // namespace nsh::simulator
