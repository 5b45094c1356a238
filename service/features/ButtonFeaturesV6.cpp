// ButtonFeaturesV6 on the command sector.
#include "service/features/ButtonFeaturesV6.h"

#include "common/bus/MessageVocabulary.h"
#include "service/features/UsbButtonReaders.h"

// Feeds the shared polling with button readings of a combo drive, made through the given opener
// and the stored path. The opener is held by reference and must outlive this object.
ButtonFeaturesV6::ButtonFeaturesV6(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner,
                                   DeviceOpener& opener, std::shared_ptr<nsh::window::Clock> clock)
    : ButtonFeatures(root, owner, std::move(clock)), m_opener(opener), m_devicePath(devicePath)
{
}

ButtonFeaturesV6::~ButtonFeaturesV6()
{
    // Stopped here because m_devicePath, which the reads use, is gone by the time the base
    // destructor runs.
    if (isPolling())
        stopPolling();
}

std::vector<std::string> ButtonFeaturesV6::supportedEvents() const
{
    return {vocabulary::kEventButtonClicked};
}

bool ButtonFeaturesV6::readButton()
{
    return readComboButton(m_opener, m_devicePath);
}
