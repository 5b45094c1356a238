// ButtonFeaturesV1 on the k7 operation set.
#include "service/features/ButtonFeaturesV1.h"

#include "service/comms/NemroOperations.h"
#include "service/features/K7FeatureSupport.h"

// Gives the shared polling its readings from a k7 drive by sending a get-button operation through
// a device this object owns, either found from the path or handed in.
ButtonFeaturesV1::ButtonFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner)
    : ButtonFeatures(root, owner), m_device(k7features::commsDeviceFor(devicePath, "ButtonFeaturesV1::ButtonFeaturesV1"))
{
}

ButtonFeaturesV1::ButtonFeaturesV1(DispatcherRoot& root, DeviceOperator& owner,
                                   std::unique_ptr<calsemi::CommsCapableDevice> device,
                                   std::shared_ptr<nsh::window::Clock> clock)
    : ButtonFeatures(root, owner, std::move(clock)), m_device(std::move(device))
{
}

// The base destructor would also stop the timer, but only after m_device has been destroyed.
ButtonFeaturesV1::~ButtonFeaturesV1()
{
    // The timer goes before the device its reads use.
    if (isPolling())
        stopPolling();
}

bool ButtonFeaturesV1::readButton()
{
    // Without a device each reading is "not held", so polling goes on and yields no clicks.
    if (!m_device)
        return false;
    NemroOperationGetButton button;
    return m_device->sendOperation(button) && button.isValid() && button.isPressed();
}
