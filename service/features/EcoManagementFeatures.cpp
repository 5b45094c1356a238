// Eco management commands: each opens the drive for itself and closes it when done.
#include "service/features/EcoManagementFeatures.h"

#include "service/DeviceOperator.h"
#include "service/DevicePresence.h"
#include "common/bus/MessageVocabulary.h"
#include "service/comms/AtacbCommand.h"
#include "service/features/FeatureArguments.h"

#include <algorithm>

namespace {

// Reads and changes a drive's power saving: whether it is supported, whether it is on, and after
// how many idle minutes the drive goes to standby. Bus commands and the direct control calls meet
// in applyEcoSettings, which needs the status read beforehand because it decides how much is sent.
// V1 talks to the drive in ATA commands; V2 and V3 share the command sector code and differ in the
// command form and in how they read the status.
constexpr uint16_t kPowerManagementBit = 0x0008;
constexpr uint8_t kEcoSettingsMarker = 3;
constexpr uint8_t kStandbyNow = 0x40;
// Tested in an answer, unlike kStandbyNow, which has the same value but is written into a request.
constexpr uint8_t kEcoStatusBit = 0x40;

uint16_t identifyWord(const uint8_t* data, size_t word)
{
    // Identify words come low byte first: word 83 is bytes 166 and 167.
    return static_cast<uint16_t>(data[word * 2] | (data[word * 2 + 1] << 8));
}

} // namespace

// Converts minutes to the ATA standby count, where 1 to 240 are steps of 5 seconds, 241 to 251 are
// steps of 30 minutes, and 0 turns the timer off.
uint8_t standbyTimerCount(uint32_t minutes)
{
    // Twelve 5-second steps make a minute, so 20 minutes gives 240, the last count of this range.
    if (minutes <= 20)
        return static_cast<uint8_t>(minutes * 12);
    // 21 to 29 minutes cannot be expressed exactly and are rounded up to half an hour.
    if (minutes < 30)
        return 241;
    // Whole half hours, rounded down: 45 minutes gives 241 (30 minutes), 90 gives 243, and 329
    // gives 250 (5 hours).
    if (minutes < 330)
        return static_cast<uint8_t>(minutes / 30 + 240);
    // From 330 minutes on, the timer is turned off.
    return 0;
}

EcoManagementFeatures::EcoManagementFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : Features(root, owner), m_opener(opener), m_devicePath(owner.devicePath())
{
}

bool EcoManagementFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kEcoManagementStatus, vocabulary::kIsEcoManagementSupported,
                             vocabulary::kStandbyImmediate});
}

std::string EcoManagementFeatures::name() const
{
    return vocabulary::kEcoManagementFeatures;
}

void EcoManagementFeatures::performMessage(const DispatcherMessage& message)
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    // A drive that cannot be opened leaves all three commands without an answer.
    if (!device)
        return;
    const std::string& command = message.command();
    if (command == vocabulary::kEcoManagementStatus) {
        bool status = readStatus(*device);
        std::optional<uint32_t> minutes = featureArguments::unsignedNumber(message.arguments().at(1));
        std::optional<bool> enable = featureArguments::flag(message.arguments().at(0));
        // Checks that both arguments could be read, not their values: 0 minutes and a flag of "0"
        // are carried out.
        if (!minutes || !enable)
            return;
        answer(message, {applyEcoSettings(*device, status, *enable, *minutes) ? featureArguments::kDone
                                                                              : featureArguments::kFailed});
    } else if (command == vocabulary::kIsEcoManagementSupported) {
        answer(message, {isEcoSupported(*device) ? featureArguments::kDone : featureArguments::kNotSupported});
    } else if (command == vocabulary::kStandbyImmediate) {
        standbyNow(*device);
    }
}

EcoManagementControl::Status EcoManagementFeatures::readEcoStatus(OpenedDevice& device)
{
    Status status;
    status.enabled = readStatus(device);
    status.valid = true;
    return status;
}

bool EcoManagementFeatures::applyEcoManagement(OpenedDevice& device, const Status& current, bool enabled, int minutes)
{
    // A negative number goes on as 0 minutes instead of the huge value the cast would make of it.
    return applyEcoSettings(device, current.enabled, enabled, static_cast<uint32_t>(std::max(minutes, 0)));
}

// ---- V1: ATA commands through the bridge --------------------------------------------------------

bool EcoManagementFeaturesV1::isEcoSupported(OpenedDevice& device)
{
    uint8_t data[AtacbCommand::kDataLength] = {};
    if (!sendAtacbCommand(device, {0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, data))
        return false;
    // In ATA identify data, bit 3 of words 82 and 85 stands for power management, and of words 83
    // and 86 for advanced power management (APM). Any one of them counts as support.
    for (size_t word : {82, 85, 83, 86})
        if (identifyWord(data, word) & kPowerManagementBit)
            return true;
    return false;
}

bool EcoManagementFeaturesV1::readStatus(OpenedDevice& device)
{
    uint8_t data[AtacbCommand::kDataLength] = {};
    if (!sendAtacbCommand(device, {0, 0, 0, 0, 0, 0, ata::kIdentifyDevice}, data))
        return false;
    // Stricter than the support check: APM must be both supported and enabled. A drive with the
    // bit in word 82 alone is supported, yet its status is false.
    return (identifyWord(data, 83) & kPowerManagementBit) && (identifyWord(data, 86) & kPowerManagementBit);
}

bool EcoManagementFeaturesV1::applyEcoSettings(OpenedDevice& device, bool status, bool enable, uint32_t minutes)
{
    // Without the status only the standby timer below is set, and the APM setting is left alone.
    if (status) {
        sendAtacbCommand(device, {0, 0, 0, 0, 0, 0, ata::kFlushCache}, nullptr);
        // The sub-command goes in the first field and the APM level in the second; level 1 is the
        // strongest power saving.
        AtacbTaskFile setFeatures{static_cast<uint8_t>(enable ? ata::kEnableApm : ata::kDisableApm),
                                  static_cast<uint8_t>(enable ? 1 : 0), 0, 0, 0, 0, ata::kSetFeatures};
        // A refused APM change ends here, before the timer is touched; the result of the flush
        // above does not matter.
        if (!sendAtacbCommand(device, setFeatures, nullptr))
            return false;
    }
    // Disabling sends a count of 0, which turns the standby timer off whatever minutes says.
    uint8_t count = enable ? standbyTimerCount(minutes) : 0;
    return sendAtacbCommand(device, {0, count, 0, 0, 0, 0, ata::kStandby}, nullptr);
}

// ---- V2 and V3: the command sector ---------------------------------------------------------------

SectorEcoManagementFeatures::SectorEcoManagementFeatures(DispatcherRoot& root, DeviceOperator& owner,
                                                         DeviceOpener& opener, CdbForm form)
    : EcoManagementFeatures(root, owner, opener), m_form(form)
{
}

bool SectorEcoManagementFeatures::isEcoSupported(OpenedDevice& device)
{
    std::optional<CommandSector> answer = exchangeCommandSector(device, m_form, CommandSector::request(CommandGroup::Status));
    // A failed exchange reads as not supported.
    return answer && ((*answer)[CommandSector::kStatusFlags] & StatusFlags::kEcoSupported) != 0;
}

bool SectorEcoManagementFeatures::applyEcoSettings(OpenedDevice& device, bool status, bool enable, uint32_t minutes)
{
    CommandSector request = CommandSector::request(CommandGroup::EcoSettings);
    request[14] = kEcoSettingsMarker;
    if (enable)
        request[16] = standbyTimerCount(minutes);
    // Bytes 15 and 17 are filled only when the status is on. Enabling with 10 minutes then gives
    // 3, 1, 120, 1 in bytes 14 to 17; with the status off only the 3 and the 120 are written.
    if (status) {
        request[15] = 1;
        request[17] = enable ? 0x01 : 0xFE;
    }
    return exchangeCommandSector(device, m_form, request).has_value();
}

void SectorEcoManagementFeatures::standbyNow(OpenedDevice& device)
{
    CommandSector request = CommandSector::request(CommandGroup::EcoSettings);
    request[14] = kEcoSettingsMarker;
    // Goes in the byte where applyEcoSettings puts 1, so the same group and marker serve both
    // requests.
    request[15] = kStandbyNow;
    exchangeCommandSector(device, m_form, request);
}

// The form given here is used for every exchange the shared sector code makes.
EcoManagementFeaturesV2::EcoManagementFeaturesV2(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : SectorEcoManagementFeatures(root, owner, opener, CdbForm::Usb3)
{
}

bool EcoManagementFeaturesV2::readStatus(OpenedDevice& device)
{
    // Uses the same status request as the support check, but tests another flag of the answer.
    std::optional<CommandSector> answer = exchangeCommandSector(device, m_form, CommandSector::request(CommandGroup::Status));
    return answer && ((*answer)[CommandSector::kStatusFlags] & StatusFlags::kEcoStatus) != 0;
}

EcoManagementFeaturesV3::EcoManagementFeaturesV3(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : SectorEcoManagementFeatures(root, owner, opener, CdbForm::Combo)
{
}

bool EcoManagementFeaturesV3::readStatus(OpenedDevice& device)
{
    // Asks with a group of its own, unlike V2, so the flag byte is tested against this file's
    // kEcoStatusBit.
    std::optional<CommandSector> answer =
        exchangeCommandSector(device, m_form, CommandSector::request(CommandGroup::EcoStatus));
    return answer && ((*answer)[CommandSector::kStatusFlags] & kEcoStatusBit) != 0;
}
