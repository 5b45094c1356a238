// The button of a combo drive with a button, read with one command sector exchange (group 20h,
// Combo form). Only the short click is listed among its events, though a long press still fires.
#pragma once

#include "service/features/ButtonFeatures.h"

class DeviceOpener;

class ButtonFeaturesV6 : public ButtonFeatures {
public:
    ButtonFeaturesV6(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner, DeviceOpener& opener,
                     std::shared_ptr<nsh::window::Clock> clock = nullptr);
    ~ButtonFeaturesV6() override;

    std::vector<std::string> supportedEvents() const override;
    bool readButton() override;

private:
    DeviceOpener& m_opener;
    std::string m_devicePath;
};
