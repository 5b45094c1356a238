// Buzzer commands: each opens the drive for itself and closes it when done.
#include "service/features/BuzzerFeatures.h"

#include "service/DeviceOperator.h"
#include "service/DevicePresence.h"
#include "common/bus/MessageVocabulary.h"
#include "service/comms/CommandSector.h"
#include "service/features/FeatureArguments.h"

// Answers the buzzer commands by opening the drive, calling the version's support check or switch,
// and closing the drive as the handle leaves scope. The V1 routines at the end do the work through
// command sector exchanges and report a failed exchange as "not supported" or "failed".
BuzzerFeatures::BuzzerFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : Features(root, owner), m_opener(opener), m_devicePath(owner.devicePath())
{
}

bool BuzzerFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kBuzzerStatus, vocabulary::kBuzzerSupported});
}

std::string BuzzerFeatures::name() const
{
    return vocabulary::kBuzzerFeatures;
}

void BuzzerFeatures::performMessage(const DispatcherMessage& message)
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    if (!device)
        return;
    if (message.command() == vocabulary::kBuzzerStatus) {
        std::optional<bool> on = featureArguments::flag(message.arguments().at(0));
        // Tests whether the flag could be read, not its value: "0" goes on and switches the buzzer
        // off.
        if (!on)
            return;
        answer(message, {setBuzzer(*device, *on) ? featureArguments::kDone : featureArguments::kFailed});
    } else if (message.command() == vocabulary::kBuzzerSupported) {
        answer(message, {isBuzzerSupported(*device) ? featureArguments::kDone : featureArguments::kNotSupported});
    }
}

bool BuzzerFeaturesV1::isBuzzerSupported(OpenedDevice& device)
{
    std::optional<CommandSector> answer =
        exchangeCommandSector(device, CdbForm::Combo, CommandSector::request(CommandGroup::Status));
    // The answer is tested before its flags are read, because a failed exchange leaves nothing to
    // look into.
    return answer && ((*answer)[CommandSector::kStatusFlags] & StatusFlags::kBuzzer) != 0;
}

bool BuzzerFeaturesV1::setBuzzer(OpenedDevice& device, bool on)
{
    CommandSector request = CommandSector::request(CommandGroup::Buzzer, 1);
    request[14] = 1;
    // Byte 15 carries the choice, while byte 14 is 1 for both on and off.
    request[15] = on ? 1 : 0;
    return exchangeCommandSector(device, CdbForm::Combo, request).has_value();
}
