// ButtonFeatures: polling on the main loop's waitable timer, press timing and click events.
#include "service/features/ButtonFeatures.h"

#include "common/system/DebugLog.h"
#include "service/DeviceOperator.h"
#include "common/bus/MessageVocabulary.h"
#include "service/ServiceFrame.h"

// Turns periodic button readings into short and long click events. Each timer tick queues a check
// message with the operator, and performMessage answers it by running poll, which compares the
// reading with the press in progress. m_checkPending links the two sides: the tick raises it and
// performMessage lowers it, so at most one check waits at a time. Subclasses supply readButton.
ButtonFeatures::ButtonFeatures(DispatcherRoot& root, DeviceOperator& owner, std::shared_ptr<nsh::window::Clock> clock)
    : Features(root, owner), m_clock(clock ? std::move(clock) : nsh::window::SteadyClock::shared())
{
}

ButtonFeatures::~ButtonFeatures()
{
    if (m_pollTimer)
        stopPolling();
}

bool ButtonFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kGetButtonStatus, vocabulary::kCheckButtonClicked});
}

std::string ButtonFeatures::name() const
{
    return vocabulary::kButtonFeatures;
}

std::vector<std::string> ButtonFeatures::supportedEvents() const
{
    return {vocabulary::kEventButtonClicked, vocabulary::kEventButtonClickedLong};
}

void ButtonFeatures::resetPress()
{
    m_pressing = false;
    m_pressStart = {};
    m_longPressFired = false;
}

void ButtonFeatures::startPolling()
{
    // The result is not used: a button already held now is timed from the first poll that sees it.
    readButton();
    resetPress();
    auto timer = std::make_unique<nsh::window::WaitableTimer>();
    // If the timer cannot be set, m_pollTimer is left as it was, so on a first start isPolling
    // stays false.
    if (!timer->set(kFirstPoll, kPollPeriod, [this] { timerTick(); }))
        return;
    m_pollTimer = std::move(timer);
}

void ButtonFeatures::stopPolling()
{
    if (m_pollTimer) {
        m_pollTimer->cancel();
        m_pollTimer.reset();
    }
    resetPress();
}

void ButtonFeatures::timerTick()
{
    // mayRead comes first: were the flag raised on a tick that queues nothing, no message would
    // lower it and later ticks would stop queuing checks.
    if (mayRead() && !m_checkPending.exchange(true)) {
        DispatcherMessage check(vocabulary::kCheckButtonClicked, {}, "", "", "", "");
        m_owner.performMessage(check);
    }
    // The main loop waits again once the completion routine is done.
    logMainLoopWaiting();
}

void ButtonFeatures::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    if (command == vocabulary::kGetButtonStatus && message.arguments().empty()) {
        answer(message, {readButton() ? "1" : "0"});
    } else if (command == vocabulary::kCheckButtonClicked && message.arguments().empty()) {
        // Lowered before the read, so a tick during a slow read can queue the next check, and a
        // poll that throws does not block later ones.
        m_checkPending = false;
        poll();
    } else {
        logMessage("(%s) Received unexpected message : %s\n", "ButtonFeatures::performMessage",
                   message.describe().c_str());
    }
}

void ButtonFeatures::poll()
{
    bool held = readButton();
    if (!m_pressing) {
        if (held) {
            logMessage("MouseDown!\n");
            m_pressing = true;
            m_pressStart = m_clock->now();
            m_longPressFired = false;
        }
        return;
    }
    // The press state is settled before an action runs: an action that fails (or throws) never
    // leaves a press behind for the next poll to time again.
    if (m_clock->now() - m_pressStart > kLongPress && !m_longPressFired) {
        // With polls at 0, 400, 800, 1200 and 1600 ms, a press first seen at 0 becomes long at
        // 1600, the first poll past 1300. A release first noticed on that poll still counts as
        // long and ends the press.
        logMessage("Long Click!\n");
        m_longPressFired = true;
        if (!held)
            resetPress();
        m_owner.executeEventAction(vocabulary::kEventButtonClickedLong);
        return;
    }
    if (held)
        return;
    // Copied before resetPress clears it; otherwise releasing a long press would also fire a short
    // click.
    bool wasLong = m_longPressFired;
    resetPress();
    if (!wasLong) {
        logMessage("Short Click!\n");
        m_owner.executeEventAction(vocabulary::kEventButtonClicked);
    }
}
