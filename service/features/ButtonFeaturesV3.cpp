// ButtonFeaturesV3 on the bridge library.
#include "service/features/ButtonFeaturesV3.h"

#include "common/bus/MessageVocabulary.h"
#include "service/DeviceOperator.h"

// Feeds the shared polling with readings from the bridge reader, and announces when a reading
// changes whether the drive has a letter.
ButtonFeaturesV3::ButtonFeaturesV3(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner,
                                   const JMicronLibrary& library, std::shared_ptr<nsh::window::Clock> clock)
    : ButtonFeatures(root, owner, std::move(clock)), m_reader(library, devicePath, owner.deviceId())
{
}

ButtonFeaturesV3::~ButtonFeaturesV3()
{
    // The timer goes before the reader its ticks use.
    if (isPolling())
        stopPolling();
}

bool ButtonFeaturesV3::readButton()
{
    // Taken before the read, which may look the letter up again; comparing afterwards gives one
    // notice per change rather than one per poll.
    const bool letterless = m_reader.lacksDriveLetter();
    const bool held = m_reader.readButton();
    if (m_reader.lacksDriveLetter() != letterless)
        notifyChanged(vocabulary::kButtonStateChanged);
    return held;
}
