// The identification commands, shared by every version: each answers what its version reads.
#include "service/features/IdentificationFeatures.h"

#include "service/DeviceOperator.h"
#include "service/MessageVocabulary.h"

bool IdentificationFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kGetDeviceInfo, vocabulary::kGetDeviceName, vocabulary::kSetDeviceName,
                             vocabulary::kGetDeviceSize, vocabulary::kGetDiskNumber});
}

std::string IdentificationFeatures::name() const
{
    return vocabulary::kIdentificationFeatures;
}

void IdentificationFeatures::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    if (command == vocabulary::kGetDeviceInfo) {
        answer(message, {serialNumber(), interfaceName(), productName(), std::to_string(productId()),
                         std::to_string(vendorId()), m_owner.devicePath()});
    } else if (command == vocabulary::kGetDeviceName) {
        answer(message, {deviceName()});
    } else if (command == vocabulary::kSetDeviceName) {
        bool renamed = setDeviceName(message.arguments().at(0));
        answer(message, {renamed ? "1" : "0"});
        if (renamed)
            notifyChanged(vocabulary::kDeviceNameChanged);
    } else if (command == vocabulary::kGetDeviceSize) {
        answer(message, {std::to_string(deviceSize())});
    } else if (command == vocabulary::kGetDiskNumber) {
        answer(message, {std::to_string(diskNumber())});
    }
}
