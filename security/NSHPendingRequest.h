// One request of a security dialog in flight: sent once (a second click while it runs sends
// nothing), with the values taken at the click (the user it is for, the secret it carries), and a
// bounded wait: when no answer has come after kAnswerTimeout the dialog is given back with an
// error. Every secret it holds is wiped when the request ends. (A late answer reaches nothing:
// each request has a reply-to object of its own, NSHRequestReplies.)
#pragma once

#include "devicemodel/NSHAnswerTimeout.h"
#include "devicemodel/NSHRepeatingTimer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSHDevice;

// What a dialog shows when that wait has ended without an answer (untranslated).
inline constexpr const char* kNoAnswerText = "The device did not answer. Please try again.";
// After a wait was given up the drive's state (users, hence its encryption, and lock) is read
// again: what the window last knew of it may be what the drive did not do, or did unseen.
void readDriveStateAgain(NSHDevice* device);

class NSHPendingRequest {
public:
    // The timer runs on the thread that made the request; tests give one they fire by hand.
    explicit NSHPendingRequest(std::unique_ptr<NSHRepeatingTimer> timer);
    ~NSHPendingRequest();

    // Starts waiting for `answer` (a result command); false, and nothing changes, while a request
    // is in flight. onTimeout runs on the GUI thread when the wait ends without an answer.
    bool begin(const std::string& answer, std::function<void()> onTimeout);
    // Moves the wait on to the next answer of the same request chain (the timer starts again).
    void next(const std::string& answer);
    // True when the message is the awaited answer: the wait ends (the caller then handles it).
    // An answer that is not awaited, or comes after the time-out, is not taken.
    bool take(const std::string& command);
    // Ends the wait without an answer (Cancel); a late answer is then ignored.
    void abandon();
    bool isPending() const { return !m_awaited.empty(); }

    // Values kept for the request's whole length.
    int32_t userNumber = -1;
    std::string secret;

private:
    void finish();
    std::unique_ptr<NSHRepeatingTimer> m_timer;
    std::string m_awaited;
    std::function<void()> m_onTimeout;
};
