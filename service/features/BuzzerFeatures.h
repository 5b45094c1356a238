// The drive's audible alarm: whether it has one, and switching it on or off, on the eco panel's
// request and from the user's stored choice at start-up.
#pragma once

#include "service/FeatureInterfaces.h"
#include "service/Features.h"

class DeviceOpener;

class BuzzerFeatures : public Features, public BuzzerControl {
public:
    BuzzerFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);

    // "Command_BuzzerStatus" [on] and "Command_BuzzerSupported". Neither is answered when the
    // drive cannot be opened, nor the first when its argument is not "1" or "0".
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;

protected:
    DeviceOpener& m_opener;
    std::string m_devicePath;
};

// The buzzer of the combo drives with a button, through the command sector in the Combo form:
// the buzzer flag 02h of the status answer, and group 80h to switch it.
class BuzzerFeaturesV1 : public BuzzerFeatures {
public:
    using BuzzerFeatures::BuzzerFeatures;
    bool isBuzzerSupported(OpenedDevice& device) override;
    bool setBuzzer(OpenedDevice& device, bool on) override;
};
