// NSHEvent: the launcher's questions and commands for one drive event.
#include "devicemodel/NSHEvent.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHText.h"
#include "common/system/LauncherClient.h"
#include "common/bus/MessageVocabulary.h"

// The device pointer is kept without ownership and is used by later calls, so the proxy must
// outlive its event. Without a state m_actionKnown stays false and prepareActionRead gives
// nothing.
NSHEvent::NSHEvent(std::string name, NSHDevice* device, std::optional<std::string> state)
    : m_name(std::move(name)), m_device(device)
{
    if (state)
        refreshAction(*state);
}

std::string NSHEvent::getLabel() const
{
    if (m_name == vocabulary::kEventButtonClicked)
        return translateText("Button click:");
    if (m_name == vocabulary::kEventButtonClickedLong)
        return translateText("Button long click:");
    return m_name;
}

const std::string& NSHEvent::getDeviceId() const
{
    return m_device->getId();
}

void NSHEvent::refreshAction(const std::string& state)
{
    std::string action;
    std::string option;
    m_actionReadFailed = !launcherGetEventAction(m_device->getId(), m_name, state, action, option);
    // Clearing both texts keeps anything left in them by a failed call from being shown as the
    // stored action.
    if (m_actionReadFailed) {
        action.clear();
        option.clear();
    }
    m_actionId = decodeUtf8(action);
    m_option = decodeUtf8(option);
    // Set after a failure too: it says the question was put, and together with m_state it lets
    // prepareActionRead repeat it.
    m_actionKnown = true;
    m_state = state;
}

std::optional<NSHStoredActionRead> NSHEvent::prepareActionRead() const
{
    if (!m_actionKnown)
        return std::nullopt;
    NSHStoredActionRead read;
    read.deviceId = m_device->getId();
    read.eventName = m_name;
    read.state = m_state;
    read.shownAction = m_actionId;
    read.shownOption = m_option;
    return read;
}

// Works on the struct alone and touches no event, which is what lets a worker run it between
// prepareActionRead and takeStoredAction.
void NSHEvent::readStoredAction(NSHStoredActionRead& read)
{
    read.read = launcherGetEventAction(read.deviceId, read.eventName, read.state, read.action, read.option);
}

void NSHEvent::takeStoredAction(const NSHStoredActionRead& read)
{
    // If "a" was shown when the read was taken and the user has since chosen "b", the result is
    // dropped whole, and a failed read does not mark the new choice as unread.
    if (m_actionId != read.shownAction || m_option != read.shownOption)
        return;
    m_actionReadFailed = !read.read;
    if (!read.read)
        return;
    m_actionId = decodeUtf8(read.action);
    m_option = decodeUtf8(read.option);
}

bool NSHEvent::setAction(const std::string& action, const std::string& option)
{
    // The launcher comes first, so the members change only once the pair is stored.
    if (!launcherSetEventAction(m_device->getId(), m_name, action, option))
        return false;
    m_actionReadFailed = false;
    m_actionId = action;
    m_option = option;
    return true;
}

NSHEventRun NSHEvent::prepareRun() const
{
    NSHEventRun run{m_device->getId(), m_name, "", std::to_string(m_device->getDiskNumber())};
    // For a drive without the users feature, or with no users, the state stays empty;
    // kStateNotEncrypted is not sent here.
    if (m_device->hasFeature(vocabulary::kUserFeatures) && m_device->getUserCount() > 0)
        run.state = kStateEncrypted;
    return run;
}

void NSHEvent::run(const NSHEventRun& run)
{
    launcherExecuteForEvent(run.deviceId, run.eventName, run.state, run.disk);
}

void NSHEvent::execute() const
{
    run(prepareRun());
}
