// The identification family's commands.
#include "service/features/IdentificationFeatures.h"

#include "service/DeviceOperator.h"
#include "common/bus/MessageVocabulary.h"

// Answers the five identification commands on behalf of whichever version is derived from this
// class. A message is claimed by its command name alone; performMessage then also checks the
// argument count and fetches the values through the virtual readers, which decide where they come
// from.
bool IdentificationFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kGetDeviceInfo, vocabulary::kGetDeviceName, vocabulary::kSetDeviceName,
                             vocabulary::kGetDeviceSize, vocabulary::kGetDiskNumber});
}

std::string IdentificationFeatures::name() const
{
    return vocabulary::kIdentificationFeatures;
}

// A claimed command whose argument count does not fit matches no branch, so it ends without an
// answer or a log line.
void IdentificationFeatures::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    const auto& a = message.arguments();
    if (command == vocabulary::kGetDeviceInfo && a.empty()) {
        std::string serial = serialNumber();
        std::string connection = interfaceName();
        std::string product = productName();
        answer(message, {serial, connection, product, std::to_string(productId()), std::to_string(vendorId()),
                         m_owner.devicePath()});
    } else if (command == vocabulary::kGetDeviceName && a.empty()) {
        answer(message, {deviceName()});
    } else if (command == vocabulary::kSetDeviceName && a.size() == 1) {
        bool done = setDeviceName(a[0]);
        answer(message, {done ? "1" : "0"});
        // The answer goes out first, and the change is announced only when the new name was
        // stored, so a failed renaming produces "0" and no notification.
        if (done)
            notifyChanged(vocabulary::kDeviceNameChanged);
    } else if (command == vocabulary::kGetDeviceSize && a.empty()) {
        answer(message, {std::to_string(deviceSize())});
    } else if (command == vocabulary::kGetDiskNumber && a.empty()) {
        answer(message, {std::to_string(diskNumber())});
    }
}
