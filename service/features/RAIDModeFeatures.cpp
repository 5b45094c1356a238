// RAIDModeFeatures and RAIDModeFeaturesV1.
#include "service/features/RAIDModeFeatures.h"

#include "common/system/DebugLog.h"
#include "common/bus/MessageVocabulary.h"
#include "service/features/K7FeatureSupport.h"

// Answers the single capabilities command with seven decimal numbers taken from one record, which
// the derived version supplies. The k7 version asks the drive anew on each call and keeps nothing
// but its comms device. A reading that fails yields a zero-filled record and a log line, so the
// command is still answered.
bool RAIDModeFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kGetCapabilities});
}

std::string RAIDModeFeatures::name() const
{
    return vocabulary::kRaidModeFeature;
}

void RAIDModeFeatures::performMessage(const DispatcherMessage& message)
{
    // A known command with arguments is refused just like a foreign one: it is logged and left
    // unanswered.
    if (message.command() != vocabulary::kGetCapabilities || !message.arguments().empty()) {
        logMessage("(%s) Received unexpected message : %s\n", "RAIDModeFeatures::performMessage",
                   message.describe().c_str());
        return;
    }
    CapabilitiesRecord r = readCapabilities();
    // The order of the fields is what gives the numbers their meaning, since they are sent without
    // names.
    answer(message, {std::to_string(r.capabilityFlags), std::to_string(r.raidModeSelected),
                     std::to_string(r.raidModeUsed), std::to_string(r.raid0Start), std::to_string(r.raid0Size),
                     std::to_string(r.raid1Start), std::to_string(r.raid1Size)});
}

RAIDModeFeaturesV1::RAIDModeFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner)
    : RAIDModeFeatures(root, owner),
      m_device(k7features::commsDeviceFor(devicePath, "RAIDModeFeaturesV1::RAIDModeFeaturesV1"))
{
}

// Takes over the caller's device; null is accepted and handled at each reading.
RAIDModeFeaturesV1::RAIDModeFeaturesV1(DispatcherRoot& root, DeviceOperator& owner,
                                       std::unique_ptr<calsemi::CommsCapableDevice> device)
    : RAIDModeFeatures(root, owner), m_device(std::move(device))
{
}

CapabilitiesRecord RAIDModeFeaturesV1::readCapabilities()
{
    if (!m_device) {
        logMessage("RAIDModeFeaturesV1::readCapabilities: no device; the record is zero-filled");
        return {};
    }
    NemroOperationGetRAIDMode raid;
    if (!m_device->sendOperation(raid)) {
        logMessage("Could not send GetRAIDModeyOperation");
        logMessage("RAIDModeFeaturesV1::readCapabilities: the record is zero-filled");
        return {};
    }
    return raid.capabilities();
}
