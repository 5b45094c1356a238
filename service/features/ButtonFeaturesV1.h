// The button of a k7 drive, read with one request through the filter driver.
#pragma once

#include "service/comms/CommsCapableDevice.h"
#include "service/features/ButtonFeatures.h"

#include <memory>

class ButtonFeaturesV1 : public ButtonFeatures {
public:
    ButtonFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner);
    ButtonFeaturesV1(DispatcherRoot& root, DeviceOperator& owner, std::unique_ptr<calsemi::CommsCapableDevice> device,
                     std::shared_ptr<nsh::window::Clock> clock = nullptr);
    ~ButtonFeaturesV1() override;

    // Held only on a valid answer of at least 8 bytes whose button word is zero: a failed or cut
    // exchange, which reads as zeros, is never taken for a press.
    bool readButton() override;

private:
    std::unique_ptr<calsemi::CommsCapableDevice> m_device;
};
